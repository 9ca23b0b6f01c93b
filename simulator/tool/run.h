// `kestrun-sim run`: a program started on the simulated board, the signals
// sent to kestrun-sim passed on to it, and its end when kestrun-sim ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrun::sim::tool {

// Runs `command` (program and arguments, found along PATH, no shell) with the
// simulator's driver first in LD_LIBRARY_PATH and KESTRUN_SIM_STATE set to
// `statePath`; returns its exit status (128 + the signal that ended it; 127
// when it cannot be found, 126 when it cannot be run).
int Run_Command(const std::string &statePath, const std::vector<std::string> &command);

// The same on a board made for this run only, in a private folder that is
// removed afterwards; its trace is written to `keepTrace` first (JSON, one
// object per line, as `kestrun-sim trace --json` prints it).
int Run_Fresh(const std::vector<std::string> &command, const std::optional<std::string> &keepTrace);

} // namespace kestrun::sim::tool
