// The simulator's port-access driver: the four entries over the simulated
// board in the state file named by $KESTRUN_SIM_STATE (or the default one).
// InitializeWinIo opens the board; the port entries fail until it has.
#include "kestrun_sim/board.h"
#include "port_driver.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

using kestrun::sim::Board;

namespace {

// Port accesses share the board; InitializeWinIo and ShutdownWinIo, which
// open and close it, exclude them, so that no access meets a board that is
// going away.
std::shared_mutex boardLock;
std::unique_ptr<Board> board;
unsigned starts = 0; // successful InitializeWinIo calls not yet shut down

// A port access that fails because the board is busy or gone says why, as
// the library cannot; once per kind of trouble, not once per access.
std::mutex reportLock;
kestrun::sim::StateFileError::Problem lastReported{};
bool reported = false;

PortDriverResult Access_Failed(const kestrun::sim::StateFileError &error)
{
    std::lock_guard lock(reportLock);
    if (!reported || error.Problem_Kind() != lastReported)
        std::fprintf(stderr, "kestrun-sim driver: %s\n", error.what());
    reported = true;
    lastReported = error.Problem_Kind();
    return 0;
}

} // namespace

extern "C" {

PortDriverResult InitializeWinIo(void)
{
    try {
        std::unique_lock lock(boardLock);
        if (!board)
            board = Board::Open(kestrun::sim::Resolve_State_Path());
        const PortDriverResult result = board->Initialize();
        if (result == 1)
            ++starts;
        else if (starts == 0)
            board.reset();
        return result;
    } catch (const std::exception &error) {
        // The library reports nothing but a failed start; say why here.
        std::fprintf(stderr, "kestrun-sim driver: %s\n", error.what());
        return 0;
    }
}

PortDriverResult ShutdownWinIo(void)
{
    try {
        std::unique_lock lock(boardLock);
        if (!board || starts == 0)
            return 0;
        const PortDriverResult result = board->Shutdown();
        if (--starts == 0)
            board.reset();
        return result;
    } catch (const std::exception &) {
        return 0;
    }
}

PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    try {
        std::shared_lock lock(boardLock);
        if (!board || starts == 0)
            return 0;
        return board->Get_Port(port, value, size);
    } catch (const kestrun::sim::StateFileError &error) {
        return Access_Failed(error);
    } catch (const std::exception &) {
        return 0;
    }
}

PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    try {
        std::shared_lock lock(boardLock);
        if (!board || starts == 0)
            return 0;
        return board->Set_Port(port, value, size);
    } catch (const kestrun::sim::StateFileError &error) {
        return Access_Failed(error);
    } catch (const std::exception &) {
        return 0;
    }
}

} // extern "C"
