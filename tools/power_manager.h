// `kestrun-io power run`: powers the board off through logind once the
// ignition has been off for the hold time, after announcing it, running the
// pre-power-off hooks and waiting for the shutdown inhibitors. The decisions
// are power_timeline's; this is the board, the hooks, the state file and
// the bus around them.
#pragma once

#include "power_timeline.h"
#include "programs.h"

#include <string>

namespace kestrun::tools {
class Board;
}

namespace kestrun::power {

struct Options {
    Settings timeline;
    std::string hooks = "/etc/kestrun-io/power-off.d"; // executables, run in name order
    Duration hookTimeout{std::chrono::seconds(30)};    // each hook's budget
    std::string stateFile = "/run/kestrun-io-power/state";
    Duration interval{std::chrono::seconds(1)};     // the ignition and the inhibitors are read this often
    Duration shutdownTime{std::chrono::minutes(1)}; // what the system takes to shut down, for the warning
};

// The hooks of `directory` in name order, opened for running. The
// directory, every folder above it and each hook must belong to root and be
// writable by nobody else; a directory that is not so runs none, a hook
// that is not so (or that is a symbolic link, or not executable) is left
// out. Names that are not only letters, digits, '_' and '-' (backups,
// package leftovers) are left out, as run-parts does. Each file left out,
// and why, is said in `problems`.
std::vector<tools::Program> Hooks_In(const std::string &directory, std::vector<std::string> &problems);

// Runs until SIGINT or SIGTERM (returns 0 then) or until logind has taken
// on the power-off. The board is started through `board` when the run
// begins. Throws a core::Failure when the board cannot be read or
// logind refuses the power-off.
int Run(const Options &options, tools::Board &board);

} // namespace kestrun::power
