#include "port_io.h"

#include <kestrun/board.h>

#include <pthread.h>
#include <sys/io.h>

#include <cerrno>
#include <cstring>

namespace kestrun::driver {
namespace {

// ioperm() grants to the calling thread only. Each thread that accesses a
// port asks for its own grant the first time; a thread without one would be
// killed by its first inb/outb.
thread_local bool threadGranted = false;

// Whether a child made by fork() inherits the grant has changed between
// kernel versions: the child asks again rather than trust it.
void Forget_Grant_In_Child() { threadGranted = false; }
[[gnu::constructor]] void Watch_Forks() { pthread_atfork(nullptr, nullptr, Forget_Grant_In_Child); }

// Exactly the board's registers: the ports between them stay closed.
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

bool Granted()
{
    if (!threadGranted)
        threadGranted = Set_Thread_Access(true);
    return threadGranted;
}

} // namespace

bool Port_Io_Start(std::string &error)
{
    // Fails with EPERM unless the process has CAP_SYS_RAWIO, and under the
    // kernel's lockdown whatever it has.
    if (Granted())
        return true;
    const int why = errno;
    error = why == EPERM ? "not permitted to use the board's I/O ports: run as root, or grant CAP_SYS_RAWIO (under "
                           "Secure Boot nobody may: install kestrun-board-dkms)"
                         : std::string("no access to the board's I/O ports: ") + std::strerror(why);
    return false;
}

void Port_Io_Stop()
{
    if (threadGranted)
        Set_Thread_Access(false);
    threadGranted = false;
}

bool Port_Io_Read(std::uint16_t port, std::uint8_t &value)
{
    if (!Granted())
        return false;
    value = inb(port);
    return true;
}

bool Port_Io_Write(std::uint16_t port, std::uint8_t value)
{
    if (!Granted())
        return false;
    outb(value, port);
    return true;
}

} // namespace kestrun::driver
