// The board's registers and watchdog, as the fields of the shared state file
// hold them. Each function here is part of a step: the caller holds the
// board's lock and has read the time under it.
#pragma once

#include "layout.h"

#include <cstdint>

namespace kestrun::sim::model {

// a - b for any two times the file may hold, without overflow: the exact
// difference when it fits, else the nearest value that does.
std::int64_t Difference(std::int64_t a, std::int64_t b);

// How long the watchdog set to `wdt` counts before it resets the board.
std::int64_t Timeout_Ns(std::uint8_t wdt);

// The board as it comes from the factory: power-on registers, default
// inputs, no resets, no faults, an empty trace.
void Fresh_Board(layout::SharedBoard &b, const Time &now);

// Lets the watchdog catch up with the time that passed: there is no thread,
// time is settled lazily at the start of each step that looks at the
// registers. A count that ran out resets the board, as of the moment it did.
void Settle(layout::SharedBoard &b, const Time &now);

// Whether the board answers at `port`; whether a fault set with `mode` (0
// none, 1 every port, 2 `faultPort` only) hits an access to it.
bool Decoded(std::uint16_t port);
bool Fault_Hits(std::uint8_t mode, std::uint16_t faultPort, std::uint16_t port);

// An access to a decoded port, as the board's chipset answers it.
std::uint8_t Read_Register(layout::SharedBoard &b, std::uint16_t port, const Time &now);
void Write_Register(layout::SharedBoard &b, std::uint16_t port, std::uint8_t value, const Time &now);

// Adds `entry` to the trace under the next seq.
void Append_Trace(layout::SharedBoard &b, TraceEntry entry);

} // namespace kestrun::sim::model
