// Other programs run by kestrun-io (power-off hooks, health checks):
// started directly from an argument vector, never through a shell, each in
// a process group of its own with a time budget, their output handed on
// line by line.
#pragma once

#include "cli.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrun::tools {

struct ProgramEnd {
    enum class How {
        Exited,    // `status` is its exit status
        Killed,    // a signal ended it: `status` is the signal
        TimedOut,  // it ran out of its budget and was killed
        Cancelled, // `cancel` said so and it was stopped
        Stopped,   // a stop signal came (`status`); it was stopped
        NotRun,    // it could not be started: `error` says why
    };
    How how = How::NotRun;
    int status = 0;
    std::string error;

    bool Succeeded() const { return how == How::Exited && status == 0; }
    // "exited with status 1", "killed after its time-out of 30s"...
    std::string Describe(core::Duration budget) const;
};

struct ProgramRun {
    std::vector<std::string> argv;                   // argv[0] is the program's absolute path
    core::Duration budget{std::chrono::seconds(30)}; // killed (SIGKILL, its whole group) after this
    std::function<void(std::string_view)> output;    // each line of its stdout and stderr; may be empty
    std::function<bool()> cancel;                    // asked now and then; true stops it; may be empty
    core::Duration cancelEvery{std::chrono::seconds(1)};
    const core::StopSignals *stop = nullptr; // a stop signal ends the wait too
};

// Runs the program to its end; its standard input is /dev/null and it
// inherits no blocked signals.
ProgramEnd Run_Program(const ProgramRun &run);

// "/usr/bin/check --quick" split at blanks into an argument vector.
std::vector<std::string> Split_Command(std::string_view command);

} // namespace kestrun::tools
