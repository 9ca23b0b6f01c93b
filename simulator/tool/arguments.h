// The words kestrun-sim takes for the board's inputs and faults, on its
// command line and in the scripts `kestrun-sim play` runs. Each parser throws
// a kestrun::core::InvalidInput that says what it expected.
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::sim::tool {

// ITEM=VALUE...: an input of the item table (gpi1..gpi4, ignition) and any
// word it takes there (high, low, on, off, 1, 0, in any case), as kestrun-io
// and kestrun-mqtt take them; each item once.
std::vector<InputLevel> Parse_Inputs(const std::vector<std::string> &assignments);

// init, read or write.
FaultKind Parse_Fault_Kind(const std::string &text);

// A port, decimal or 0x hex, 0 to 0xFFFF.
std::uint16_t Parse_Port(const std::string &text);

} // namespace kestrun::sim::tool
