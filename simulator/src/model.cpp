#include "model.h"

#include <chrono>
#include <cstring>

namespace kestrun::sim::model {

namespace {

// Inputs as a board fresh from the factory sees them: GPI lines low, the
// ignition on (the board runs with the key turned).
constexpr std::uint8_t DEFAULT_LED_STATUS = IGNITION;
constexpr std::uint8_t DEFAULT_GPIO = 0;

// What a time-out does: the board restarts. The chipset's registers go back
// to their power-on values; the input lines keep the level driven from
// outside, and the configuration bank, battery-backed CMOS, keeps its bytes.
void Watchdog_Reset(layout::SharedBoard &b)
{
    b.ledStatus &= IGNITION;
    b.gpio &= GPI_MASK;
    b.wdt = 0;
    b.cfgIndex = 0;
}

} // namespace

std::int64_t Difference(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return a > b ? INT64_MAX : INT64_MIN;
    return result;
}

std::int64_t Timeout_Ns(std::uint8_t wdt)
{
    return std::chrono::nanoseconds(board::WATCHDOG_TIMES[board::WDT_TIMEOUT.Get(wdt)].time).count();
}

void Fresh_Board(layout::SharedBoard &b, const Time &now)
{
    b.ledStatus = DEFAULT_LED_STATUS;
    b.gpio = DEFAULT_GPIO;
    b.wdt = 0;
    b.cfgIndex = 0;
    std::memset(b.bank, 0, sizeof b.bank);
    b.wdtKickNs = now.monotonicNs;
    b.resets = 0;
    b.lastResetNs = 0;
    b.failInit = b.failRead = b.failWrite = 0;
    b.failReadPort = b.failWritePort = 0;
    b.nextSeq = 1;
    b.firstSeq = 1;
}

void Settle(layout::SharedBoard &b, const Time &now)
{
    if ((b.wdt & WDT_ENABLE) == 0)
        return;
    // A count started in an earlier run of the machine: its clock is gone.
    if (now.monotonicNs < b.wdtKickNs)
        b.wdtKickNs = now.monotonicNs;
    // The start time comes from the file and may be anything; the count has
    // run for at least 0 ns, measured without overflow.
    const std::int64_t running = Difference(now.monotonicNs, b.wdtKickNs);
    const std::int64_t timeout = Timeout_Ns(b.wdt);
    if (running < timeout)
        return;
    const std::uint8_t was = b.wdt;
    const std::int64_t when = Difference(now.realtimeNs, running - timeout);
    Watchdog_Reset(b);
    ++b.resets;
    b.lastResetNs = when;
    Append_Trace(b, TraceEntry{0, when, 0, Entry::WatchdogReset, 1, PORT_WDT, was, 1});
}

bool Decoded(std::uint16_t port)
{
    return port == PORT_LED_STATUS || port == PORT_GPIO || port == PORT_WDT || port == PORT_CFG_INDEX ||
           port == PORT_CFG_DATA;
}

bool Fault_Hits(std::uint8_t mode, std::uint16_t faultPort, std::uint16_t port)
{
    return mode == 1 || (mode == 2 && faultPort == port);
}

std::uint8_t Read_Register(layout::SharedBoard &b, std::uint16_t port, const Time &now)
{
    switch (port) {
    case PORT_LED_STATUS: return b.ledStatus;
    case PORT_GPIO: return b.gpio;
    case PORT_WDT:
        // The board restarts the watchdog count on every read of its register.
        b.wdtKickNs = now.monotonicNs;
        return b.wdt;
    case PORT_CFG_INDEX: return b.cfgIndex;
    default: return b.bank[b.cfgIndex];
    }
}

void Write_Register(layout::SharedBoard &b, std::uint16_t port, std::uint8_t value, const Time &now)
{
    switch (port) {
    case PORT_LED_STATUS:
        // The ignition bit is an input: a write cannot change it.
        b.ledStatus = static_cast<std::uint8_t>((value & ~IGNITION) | (b.ledStatus & IGNITION));
        break;
    case PORT_GPIO:
        // GPI1-4 are inputs: only the outputs latch what is written.
        b.gpio = static_cast<std::uint8_t>((value & GPO_MASK) | (b.gpio & GPI_MASK));
        break;
    case PORT_WDT:
        // Enabling the watchdog starts its count.
        if ((b.wdt & WDT_ENABLE) == 0 && (value & WDT_ENABLE) != 0)
            b.wdtKickNs = now.monotonicNs;
        b.wdt = value;
        break;
    case PORT_CFG_INDEX: b.cfgIndex = value; break;
    default: b.bank[b.cfgIndex] = value; break;
    }
}

void Append_Trace(layout::SharedBoard &b, TraceEntry entry)
{
    entry.seq = b.nextSeq;
    // The entry is complete before nextSeq admits it: a process that dies in
    // between leaves no half entry in the trace.
    b.ring[(entry.seq - 1) % layout::TRACE_CAPACITY] = entry;
    b.nextSeq = entry.seq + 1;
}

} // namespace kestrun::sim::model
