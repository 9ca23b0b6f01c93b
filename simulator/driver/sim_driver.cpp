// The simulator's port-access driver: the four entries over the simulated
// board in the state file named by $KESTRUN_SIM_STATE (or the default one).
// InitializeWinIo opens the board; the port entries fail until it has.
#include "kestrun_sim/simulated_board.h"
#include "port_driver.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

using kestrun::sim::Board;

namespace {

// Port accesses share the board; InitializeWinIo and ShutdownWinIo, which
// open and close it, exclude them, so that no access meets a board that is
// going away.
std::shared_mutex boardLock;
std::unique_ptr<Board> board;
unsigned starts = 0;       // successful InitializeWinIo calls not yet shut down
std::string boardLockName; // the board's lock, for KestrunDriverLock
std::string boardWords;    // the board, for KestrunDriverPath

// Why this thread's last failed entry call failed (a board that is busy, gone
// or unreadable), for KestrunDriverError: the library passes it on to its
// caller.
thread_local std::string lastError;

PortDriverResult Failed(const char *why)
{
    lastError = why;
    return 0;
}

// The library's lock of the board at `statePath`: every program on this
// board takes the same one, however it was started. A file beside the state
// file on Linux; on Windows a mutex of the session named after it.
std::string Lock_Of(const std::string &statePath)
{
    const std::string path = std::filesystem::absolute(statePath).string();
#if defined(_WIN32)
    // Mutex names take no backslash and are limited in length; paths are
    // not case-sensitive.
    std::uint64_t hash = 0xCBF29CE484222325u; // FNV-1a
    for (const char c : path) {
        hash ^= static_cast<unsigned char>(c == '\\' ? '/' : std::tolower(static_cast<unsigned char>(c)));
        hash *= 0x100000001B3u;
    }
    char name[64];
    std::snprintf(name, sizeof name, "Local\\kestrun-sim.%016llx", static_cast<unsigned long long>(hash));
    return name;
#else
    return path + ".lock";
#endif
}

PortDriverResult Checked(PortDriverResult result)
{
    if (result != 1)
        lastError = "the simulated board failed the access (a fault set by kestrun-sim fail, which kestrun-sim heal "
                    "ends, or a port it does not have)";
    return result;
}

} // namespace

extern "C" {

PortDriverResult InitializeWinIo(void)
{
    try {
        std::unique_lock lock(boardLock);
        if (!board) {
            board = Board::Open(kestrun::sim::Resolve_State_Path());
            boardLockName = Lock_Of(board->Path());
            boardWords = "simulated board (" + std::filesystem::absolute(board->Path()).string() + ")";
        }
        const PortDriverResult result = board->Initialize();
        if (result == 1)
            ++starts;
        else if (starts == 0)
            board.reset();
        if (result != 1)
            lastError = "the simulated board's start is set to fail (kestrun-sim heal ends that)";
        return result;
    } catch (const std::exception &error) {
        return Failed(error.what());
    }
}

PortDriverResult ShutdownWinIo(void)
{
    try {
        std::unique_lock lock(boardLock);
        if (!board || starts == 0)
            return 0;
        PortDriverResult result = 0;
        try {
            result = board->Shutdown();
        } catch (const std::exception &error) {
            result = Failed(error.what());
        }
        // The start is undone even when the board could not be told: a board
        // whose file was removed or replaced must not stay this driver's, or
        // the next start would find the old one instead of the board now at
        // its path.
        if (--starts == 0)
            board.reset();
        return result;
    } catch (const std::exception &error) {
        return Failed(error.what());
    }
}

PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    try {
        std::shared_lock lock(boardLock);
        if (!board || starts == 0)
            return Failed("the driver is not started");
        return Checked(board->Get_Port(port, value, size));
    } catch (const std::exception &error) {
        return Failed(error.what());
    }
}

PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    try {
        std::shared_lock lock(boardLock);
        if (!board || starts == 0)
            return Failed("the driver is not started");
        return Checked(board->Set_Port(port, value, size));
    } catch (const std::exception &error) {
        return Failed(error.what());
    }
}

const char *KestrunDriverError(void) { return lastError.c_str(); }

const char *KestrunDriverLock(void)
{
    std::shared_lock lock(boardLock);
    return board ? boardLockName.c_str() : nullptr;
}

const char *KestrunDriverPath(void)
{
    std::shared_lock lock(boardLock);
    return board ? boardWords.c_str() : nullptr;
}

} // extern "C"
