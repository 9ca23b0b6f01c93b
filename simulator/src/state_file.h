// The state file as a file: whether one found at the path is a board of this
// build, a new one's header, and whether a file may be replaced by a fresh
// board. What the board does with its registers is model.h's.
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <cstddef>
#include <string>

namespace kestrun::sim::state_file {

// Whether the file at `data` (`size` bytes) is a state file of this build;
// throws StateFileError, leaving it as it is, when not. Sets the lock up
// afresh when no other process has the file open (`alone`) or it was last
// used in an earlier run of the machine.
void Check(const std::string &path, void *data, std::size_t size, const Clock &clock, bool alone);

// Makes the zeroed `data` a state file of this build holding a fresh board.
void Fill(void *data, const Clock &clock);

// Throws StateFileError unless the file at `path`, if any, may be replaced
// by a fresh board: only a file of ours may, of any version and even
// truncated, or one with nothing in it.
void Check_Replaceable(const std::string &path);

} // namespace kestrun::sim::state_file
