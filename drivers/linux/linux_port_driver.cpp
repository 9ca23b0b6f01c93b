// The port-access driver for the board itself, on Linux: the four entries
// over real x86 port I/O (ioperm, inb, outb).
//
// Access is granted for exactly the ports the board's registers sit at, and
// only to a process that may do port I/O (root, or the CAP_SYS_RAWIO
// capability). Everything else fails with result 0; nothing here ever lets
// an access fault.
#include "port_driver.h"

#include <kestrun/board.h>

#include <pthread.h>
#include <sys/io.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Exactly the board's registers: the ports between them stay closed.
bool Is_Board_Port(uint16_t port)
{
    for (const auto &boardPort : kestrun::board::PORTS)
        if (port == boardPort.address)
            return true;
    return false;
}

// ioperm() grants to the calling thread only. Each thread that accesses a
// port asks for its own grant the first time; a thread without one would be
// killed by its first inb/outb.
thread_local bool threadGranted = false;

// Whether a child made by fork() inherits the grant has changed between
// kernel versions: the child asks again rather than trust it.
void Forget_Grant_In_Child() { threadGranted = false; }
[[gnu::constructor]] void Watch_Forks() { pthread_atfork(nullptr, nullptr, Forget_Grant_In_Child); }

bool Set_Thread_Access(bool on)
{
    for (const auto &port : kestrun::board::PORTS) {
        if (ioperm(port.address, 1, on ? 1 : 0) != 0) {
            if (on)
                Set_Thread_Access(false);
            return false;
        }
    }
    return true;
}

// Why this thread's last failed entry call failed, for KestrunDriverError.
thread_local std::string lastError;

std::mutex startLock;
std::atomic<unsigned> starts{0}; // successful InitializeWinIo calls not yet shut down

// Whether this access may go to the hardware: every board register is one
// byte wide, so a wider access would also reach its neighbour (a 2-byte
// read of the GPIO register reads the watchdog register next to it, and so
// restarts the watchdog).
bool May_Access(uint16_t port, uint8_t size)
{
    if (size != 1 || !Is_Board_Port(port) || starts.load() == 0)
        return false;
    if (!threadGranted)
        threadGranted = Set_Thread_Access(true);
    return threadGranted;
}

} // namespace

extern "C" {

PortDriverResult InitializeWinIo(void)
{
    std::lock_guard lock(startLock);
    // Fails with EPERM unless the process has CAP_SYS_RAWIO.
    if (!threadGranted && !Set_Thread_Access(true)) {
        const int error = errno;
        lastError = error == EPERM ? "not permitted to use the board's I/O ports: run as root, or grant CAP_SYS_RAWIO"
                                   : std::string("no access to the board's I/O ports: ") + std::strerror(error);
        return 0;
    }
    threadGranted = true;
    starts.fetch_add(1);
    return 1;
}

PortDriverResult ShutdownWinIo(void)
{
    std::lock_guard lock(startLock);
    if (starts.load() == 0)
        return 0;
    if (starts.fetch_sub(1) == 1 && threadGranted) {
        Set_Thread_Access(false);
        threadGranted = false;
    }
    return 1;
}

PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    if (value == nullptr || !May_Access(port, size)) {
        lastError = "the access is not one byte of one of the board's ports, or the driver is not started";
        return 0;
    }
    *value = inb(port);
    return 1;
}

PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    if (!May_Access(port, size)) {
        lastError = "the access is not one byte of one of the board's ports, or the driver is not started";
        return 0;
    }
    outb(static_cast<unsigned char>(value & 0xFFu), port);
    return 1;
}

const char *KestrunDriverError(void) { return lastError.c_str(); }

} // extern "C"
