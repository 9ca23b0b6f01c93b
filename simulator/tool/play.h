// `kestrun-sim play`: a timed script of input changes and driver faults,
// played on a board in real time.
//
//   # a drive that ends with the ignition off
//   0s    ignition=on gpi1=low
//   4.5s  ignition=off
//   10s   fail read --port PORT
//   12s   heal
//
// One step a line: the time from the start (a duration as kestrun-io takes
// it, the times not decreasing) and what happens then, in the words of
// `kestrun-sim set` and `kestrun-sim fail`, or `heal`. `#` starts a comment.
// PORT is a port's number as users write it (the name of board.h's
// PORT_GPIO, say).
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun::sim::tool {

struct SetStep {
    std::vector<InputLevel> levels;
};
struct FailStep {
    FaultKind kind;
    std::optional<std::uint16_t> port;
};
struct HealStep {};

struct Step {
    std::chrono::milliseconds at; // from the start
    int line;
    std::variant<SetStep, FailStep, HealStep> action;
};

// The whole script, checked: a kestrun::core::UsageError for the first bad
// line says "NAME:LINE: what is wrong"; one for a script of more than
// MAX_SCRIPT_SIZE bytes says so. An item given twice in one step is an
// error.
inline constexpr std::size_t MAX_SCRIPT_SIZE = 1024 * 1024;
std::vector<Step> Parse_Script(std::istream &in, const std::string &name);

// Applies each step at its time (on the monotonic clock), the first at once
// when its time is 0. Returns 0 after the last one; SIGINT, SIGTERM or SIGHUP
// stop it between two steps, and it returns that signal.
int Play_Script(Board &board, const std::vector<Step> &steps);

} // namespace kestrun::sim::tool
