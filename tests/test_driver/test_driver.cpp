// A driver module for the tests: does what the control block says and
// records every call. Built several times, each build lacking one entry.
#include "driver_control.h"
#include "port_driver.h"

#include <thread>

using testdrv::Call;
using testdrv::Control_Block;
using testdrv::Entry;

namespace {

// Unused in the builds that lack SetPortVal.
[[maybe_unused]] constexpr std::uint16_t CFG_INDEX = 0x72;
[[maybe_unused]] constexpr std::uint16_t CFG_DATA = 0x73;

// An entry for the port wins even when it is 0; the fallback counts only when the port has no
// entry at all.
[[maybe_unused]] std::uint32_t Result_For(const std::map<std::uint16_t, std::uint32_t> &overrides, std::uint16_t port,
                                          std::uint32_t fallback)
{
    auto found = overrides.find(port);
    return found == overrides.end() ? fallback : found->second;
}

// Takes no lock itself: the caller must already hold the control block's mutex, which is not
// recursive.
void Record(testdrv::Control &c, const Call &call)
{
    if (c.recording)
        c.calls.push_back(call);
}

[[maybe_unused]] void Pause(testdrv::Control &c)
{
    if (c.yieldBetweenCalls)
        std::this_thread::yield();
}

// Only the low byte decides: 0x101 is a success, 0x100 and 2 are failures.
[[maybe_unused]] bool Succeeded(std::uint32_t result) { return (result & 0xFFu) == 1u; }

// Runs when the module is loaded and On_Unload when it is unloaded, so loads minus unloads is the
// number resident.
__attribute__((constructor)) void On_Load()
{
    std::lock_guard lock(Control_Block().mutex);
    ++Control_Block().loads;
}

__attribute__((destructor)) void On_Unload()
{
    std::lock_guard lock(Control_Block().mutex);
    ++Control_Block().unloads;
}

} // namespace

extern "C" {

#ifndef TESTDRV_OMIT_InitializeWinIo
PortDriverResult InitializeWinIo(void)
{
    auto &c = Control_Block();
    std::lock_guard lock(c.mutex);
    Record(c, testdrv::Init());
    return c.initResult;
}
#endif

#ifndef TESTDRV_OMIT_ShutdownWinIo
PortDriverResult ShutdownWinIo(void)
{
    auto &c = Control_Block();
    std::lock_guard lock(c.mutex);
    Record(c, testdrv::Shutdown());
    return 1;
}
#endif

#ifndef TESTDRV_OMIT_GetPortVal
PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    auto &c = Control_Block();
    std::uint32_t result;
    {
        std::lock_guard lock(c.mutex);
        // The value is recorded as 0, as testdrv::Get() builds it, so that tests can compare calls
        // directly.
        Record(c, {Entry::GetPort, port, 0, size});
        *value = (port == CFG_DATA ? c.bank[c.bankIndex] : c.ports[port]) | c.readHighBits;
        // The value has been stored by now whatever the result says, so a read reported as failed
        // still delivers one.
        result = Result_For(c.getResultFor, port, c.getResult);
    }
    // Yields only after the lock's scope has ended; with the lock held, another thread's call
    // could not get in between.
    Pause(c);
    return result;
}
#endif

#ifndef TESTDRV_OMIT_SetPortVal
PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    auto &c = Control_Block();
    std::lock_guard lock(c.mutex);
    Record(c, {Entry::SetPort, port, value, size});
    std::uint32_t result = Result_For(c.setResultFor, port, c.setResult);
    // A queued result beats both the per-port and the general one, and each call uses up one. With
    // 0 then 1 queued, the first write fails, the second succeeds, and the third falls back to the
    // result found above.
    if (auto queued = c.setResultsNext.find(port); queued != c.setResultsNext.end() && !queued->second.empty()) {
        result = queued->second.front();
        queued->second.pop_front();
    }
    if (!Succeeded(result))
        return result;
    // A latch holds one byte, so writing 0x1FF stores 0xFF, while the record keeps the full value.
    const auto byte = static_cast<std::uint8_t>(value & 0xFFu);
    if (port == CFG_INDEX)
        c.bankIndex = byte;
    else if (port == CFG_DATA)
        c.bank[c.bankIndex] = byte;
    else
        c.ports[port] = byte;
    return result;
}
#endif

} // extern "C"
