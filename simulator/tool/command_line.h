// kestrun-sim's command line, apart from running it: the whole command line
// is checked first (the fuzzing harnesses check it on its own, without a
// board or a file), then the script of `play` is read, then the board used.
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun::sim::tool {

// A checked command line: the command given and what it takes.
struct Invocation {
    std::string command; // run, play, status, set, fail, heal, trace or reset
    std::optional<std::string> state;
    bool fresh = false;
    std::optional<std::string> keepTrace;
    std::string script; // play: a file, or "-" for stdin
    bool json = false;
    std::vector<std::string> assignments;
    std::string failKind;
    std::optional<std::string> failPort;
    bool traceClear = false, traceFollow = false;
    std::vector<std::string> program; // run: the program and its arguments
    std::vector<InputLevel> levels;   // set
    FaultKind kind{};                 // fail
    std::optional<std::uint16_t> port;
};

// The invocation, or the exit code when the tool is done already: help or
// version printed, or a usage error reported on stderr.
std::variant<int, Invocation> Plan_Command_Line(int argc, const char *const *argv);

// Reads play's script, then does what the invocation says; returns the exit
// code.
int Run(Invocation &invocation);

} // namespace kestrun::sim::tool
