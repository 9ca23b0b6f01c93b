// kestrun-io's command line, apart from running it: a whole command line is
// checked and turned into what it does before the board is touched, so that
// it can be checked on its own (the fuzzing harnesses do) without a board.
#pragma once

#include <functional>
#include <variant>

namespace kestrun::tools {

class Board;

// What a checked command line does with the board of the run; returns the
// exit code.
using Action = std::function<int(Board &)>;

// The action of a command line, or the exit code when the tool is done
// already: help or version printed, or a usage error reported on stderr.
std::variant<int, Action> Plan_Command_Line(int argc, const char *const *argv);

// Runs an action on a board started once for it (when it first asks),
// reporting a failure on stderr; returns the exit code, or ends the process
// by the signal that stopped the action once the board is released.
int Run(const Action &action);

} // namespace kestrun::tools
