// The port-access driver for the board itself, on Linux: the four entries
// over one of two ways to the board's registers.
//
// - The kernel driver's device, /dev/kestrun-board, when it exists: any
//   user its permissions let in (the group kestrun-io), no capability, and
//   it works under the kernel's lockdown. Each register update is one step
//   under the kernel driver's lock, so the library needs no lock of its own
//   (KestrunDriverAtomic).
// - User-space port I/O (ioperm, inb, outb) where it does not: root or
//   CAP_SYS_RAWIO only.
//
// The two are never mixed: a device that exists but cannot be opened is a
// failure, never a reason to fall back to the ports. Every failure gives
// result 0 and its reason (KestrunDriverError); nothing here ever lets an
// access fault.
#include "kernel_device.h"
#include "port_driver.h"
#include "port_io.h"
#include "register_ports.h"

#include "kestrun-board.h"

#include <kestrun/board.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

using namespace kestrun::driver;

namespace {

// Tests point the driver at a stand-in for the device. Ignored in secure
// mode (set-ID or file capabilities), so that whoever starts a privileged
// program cannot hand it another file.
constexpr const char *DEVICE_VARIABLE = "KESTRUN_IO_BOARD_DEVICE";

enum class Access { None, Kernel, PortIo };

// The starts and shutdowns change the way to the board; port accesses share
// it, so that none meets a device that is being closed.
std::shared_mutex startLock;
unsigned starts = 0; // successful InitializeWinIo calls not yet shut down
Access way = Access::None;
std::unique_ptr<KernelDevice> device;
std::string accessWords;  // for KestrunDriverPath
unsigned deviceOpens = 0; // tells a thread's remembered values of an earlier open

// Each thread's bank index and values read, for the device's opening they
// were taken under.
thread_local RegisterPorts threadPorts;
thread_local unsigned threadOpen = 0;

// Why this thread's last failed entry call failed, for KestrunDriverError.
thread_local std::string lastError;

PortDriverResult Failed(std::string why)
{
    lastError = std::move(why);
    return 0;
}

constexpr const char *NOT_AN_ACCESS =
    "the access is not one byte of one of the board's ports, or the driver is not started";

// Exactly the board's registers: the ports between them stay closed.
bool Is_Board_Port(uint16_t port)
{
    for (const auto &boardPort : kestrun::board::PORTS)
        if (port == boardPort.address)
            return true;
    return false;
}

// The first start chooses the way to the board and opens it.
bool Open_Access()
{
    const char *named = secure_getenv(DEVICE_VARIABLE);
    const bool isNamed = named != nullptr && *named != '\0';
    const std::string path = isNamed ? named : KESTRUN_BOARD_DEVICE;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        device = KernelDevice::Open(path, lastError);
        if (!device)
            return false;
        way = Access::Kernel;
        accessWords = "kernel driver (" + path + ")";
        ++deviceOpens;
        return true;
    }
    const int why = errno;
    // A device named for a test that is not there never means the ports.
    if (why != ENOENT || isNamed) {
        lastError = "cannot use " + path + (isNamed ? std::string(" (named by ") + DEVICE_VARIABLE + ")" : "") + ": " +
                    std::strerror(why);
        return false;
    }
    if (!Port_Io_Start(lastError))
        return false;
    way = Access::PortIo;
    accessWords = "port I/O";
    return true;
}

RegisterPorts &Thread_Ports()
{
    if (threadOpen != deviceOpens) {
        threadPorts.Forget();
        threadOpen = deviceOpens;
    }
    return threadPorts;
}

} // namespace

extern "C" {

PortDriverResult InitializeWinIo(void)
{
    std::unique_lock lock(startLock);
    if (starts == 0) {
        if (!Open_Access())
            return 0;
    } else if (way == Access::PortIo && !Port_Io_Start(lastError)) {
        // The port grant is the calling thread's: each start asks for its own.
        return 0;
    }
    ++starts;
    return 1;
}

PortDriverResult ShutdownWinIo(void)
{
    std::unique_lock lock(startLock);
    if (starts == 0)
        return 0;
    if (--starts == 0) {
        if (way == Access::PortIo)
            Port_Io_Stop();
        device.reset();
        way = Access::None;
        accessWords.clear();
    }
    return 1;
}

// Every board register is one byte wide: a wider access would also reach
// its neighbour (a 2-byte read of the GPIO register reads the watchdog
// register next to it, and so restarts the watchdog).
PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    std::shared_lock lock(startLock);
    if (value == nullptr || size != 1 || starts == 0)
        return Failed(NOT_AN_ACCESS);
    std::uint8_t byte = 0;
    if (way == Access::Kernel) {
        if (!Thread_Ports().Get(*device, port, byte, lastError))
            return 0;
    } else if (!Is_Board_Port(port) || !Port_Io_Read(port, byte)) {
        return Failed(NOT_AN_ACCESS);
    }
    *value = byte;
    return 1;
}

PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    std::shared_lock lock(startLock);
    if (size != 1 || starts == 0)
        return Failed(NOT_AN_ACCESS);
    const auto byte = static_cast<std::uint8_t>(value & 0xFFu);
    if (way == Access::Kernel)
        return Thread_Ports().Set(*device, port, byte, lastError) ? 1 : 0;
    if (!Is_Board_Port(port) || !Port_Io_Write(port, byte))
        return Failed(NOT_AN_ACCESS);
    return 1;
}

const char *KestrunDriverError(void) { return lastError.c_str(); }

PortDriverResult KestrunDriverAtomic(void)
{
    std::shared_lock lock(startLock);
    return starts != 0 && way == Access::Kernel ? 1 : 0;
}

const char *KestrunDriverPath(void)
{
    std::shared_lock lock(startLock);
    return starts != 0 ? accessWords.c_str() : nullptr;
}

} // extern "C"
