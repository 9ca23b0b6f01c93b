// A driver module for the tests: does what the control block says and
// records every call. Built several times, each build lacking one entry.
#include "driver_control.h"
#include "port_driver.h"

#include <thread>

using testdrv::Call;
using testdrv::control;
using testdrv::Entry;

namespace {

constexpr std::uint16_t CFG_INDEX = 0x72;
constexpr std::uint16_t CFG_DATA = 0x73;

[[maybe_unused]] std::uint32_t resultFor(const std::map<std::uint16_t, std::uint32_t> &overrides, std::uint16_t port,
                                         std::uint32_t fallback)
{
    auto found = overrides.find(port);
    return found == overrides.end() ? fallback : found->second;
}

void record(testdrv::Control &c, const Call &call)
{
    if (c.recording)
        c.calls.push_back(call);
}

[[maybe_unused]] void pause(testdrv::Control &c)
{
    if (c.yieldBetweenCalls)
        std::this_thread::yield();
}

[[maybe_unused]] bool succeeded(std::uint32_t result) { return (result & 0xFFu) == 1u; }

__attribute__((constructor)) void onLoad()
{
    std::lock_guard lock(control().mutex);
    ++control().loads;
}

__attribute__((destructor)) void onUnload()
{
    std::lock_guard lock(control().mutex);
    ++control().unloads;
}

} // namespace

extern "C" {

#ifndef TESTDRV_OMIT_InitializeWinIo
PortDriverResult InitializeWinIo(void)
{
    auto &c = control();
    std::lock_guard lock(c.mutex);
    record(c, testdrv::Init());
    return c.initResult;
}
#endif

#ifndef TESTDRV_OMIT_ShutdownWinIo
PortDriverResult ShutdownWinIo(void)
{
    auto &c = control();
    std::lock_guard lock(c.mutex);
    record(c, testdrv::Shutdown());
    return 1;
}
#endif

#ifndef TESTDRV_OMIT_GetPortVal
PortDriverResult GetPortVal(uint16_t port, uint32_t *value, uint8_t size)
{
    auto &c = control();
    std::uint32_t result;
    {
        std::lock_guard lock(c.mutex);
        record(c, {Entry::GetPort, port, 0, size});
        *value = (port == CFG_DATA ? c.bank[c.bankIndex] : c.ports[port]) | c.readHighBits;
        result = resultFor(c.getResultFor, port, c.getResult);
    }
    pause(c);
    return result;
}
#endif

#ifndef TESTDRV_OMIT_SetPortVal
PortDriverResult SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    auto &c = control();
    std::lock_guard lock(c.mutex);
    record(c, {Entry::SetPort, port, value, size});
    std::uint32_t result = resultFor(c.setResultFor, port, c.setResult);
    if (auto queued = c.setResultsNext.find(port); queued != c.setResultsNext.end() && !queued->second.empty()) {
        result = queued->second.front();
        queued->second.pop_front();
    }
    if (!succeeded(result))
        return result;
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
