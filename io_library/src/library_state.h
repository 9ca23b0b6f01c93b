// The library's one process-wide binding to the port-access driver, its lazy
// initialisation, and the port accessors the register operations use.
#pragma once

#include "platform.h"
#include "port_driver.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace kestrun {

struct LibraryState {
    platform::ModuleHandle driverModule;
    InitializeWinIoFn initializeEntry;
    ShutdownWinIoFn shutdownEntry;
    GetPortValFn getPortEntry;
    SetPortValFn setPortEntry;
    std::uint8_t driverReady;  // low byte of the last InitializeWinIo result
    std::uint8_t libraryReady; // 1 when initialised; nothing else counts
    // Our own drivers' optional entries: why an entry failed, the lock of
    // the board they drive, whether they make each update atomic
    // themselves, and how they reach the board; null for drivers without
    // them.
    KestrunDriverErrorFn driverErrorEntry;
    KestrunDriverLockFn driverLockEntry;
    KestrunDriverAtomicFn driverAtomicEntry;
    KestrunDriverPathFn driverPathEntry;
    // 1 when the started driver said it makes every register update atomic
    // against every other user of the board: the library then has no
    // machine-wide lock open and takes none.
    std::uint8_t driverAtomic;
};

// Driver results count only in their low byte: the original driver returns a
// C++ bool and leaves the rest of the return register undefined.
constexpr bool Driver_Succeeded(PortDriverResult result) { return (result & 0xFFu) == 1u; }

// Serialises every exported operation of the library within the process.
extern std::mutex libraryLock;

// Everything below expects libraryLock to be held.

extern LibraryState libraryState; // zero when the library is loaded

// Loads the driver, starts it and opens the lock of its board; the start's
// result, or failure, with its reason recorded (Set_Error).
PortDriverResult Driver_Load();

// What the driver says of its last failure on this thread: ": reason", or
// nothing when it has no words for it.
std::string Driver_Says();

// Initialises the library unless it is initialised already; true when it is.
inline bool Library_Guard()
{
    if (libraryState.libraryReady == 1)
        return true;
    if (!Driver_Succeeded(Driver_Load()))
        return false;
    libraryState.libraryReady = 1;
    return true;
}

// Held for the whole of one exported operation that touches the board: the
// in-process lock, the library initialised (which opens the board's lock),
// then the machine-wide lock, unless the driver makes each update atomic by
// itself. False when either failed; the operation then fails without
// touching a port.
class OperationLock {
public:
    OperationLock()
        : inProcess_(libraryLock), ready_(Library_Guard()),
          machineWide_(ready_ && libraryState.driverAtomic != 1 && platform::Machine_Lock_Acquire())
    {}
    ~OperationLock()
    {
        if (machineWide_)
            platform::Machine_Lock_Release();
    }
    OperationLock(const OperationLock &) = delete;
    OperationLock &operator=(const OperationLock &) = delete;
    explicit operator bool() const { return ready_ && (machineWide_ || libraryState.driverAtomic == 1); }

private:
    std::lock_guard<std::mutex> inProcess_;
    bool ready_;
    bool machineWide_;
};

// One-byte port accesses through the driver; only under an OperationLock.
// Port_Read zeroes `value` first and leaves the whole 32-bit value the driver
// stored in it.
inline PortDriverResult Port_Read(std::uint16_t port, std::uint32_t &value)
{
    value = 0;
    return libraryState.getPortEntry(port, &value, 1);
}

inline PortDriverResult Port_Write(std::uint16_t port, std::uint32_t value)
{
    return libraryState.setPortEntry(port, value, 1);
}

} // namespace kestrun
