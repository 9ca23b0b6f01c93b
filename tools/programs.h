// Other programs run by kestrun-io (power-off hooks, health checks):
// opened and checked first, then started from that very descriptor with an
// argument vector, never through a shell, each in a process group of its
// own with a time budget, their output handed on line by line up to a cap.
// Whatever they start is ended with them.
#pragma once

#include "cli.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrun::tools {

// An executable file opened for running. Everything on its way, from / to
// the file itself, belongs to root (or to `user`) and may be changed by
// nobody else, so that what was checked is what runs: the program is
// started from this descriptor, not from its path.
class Program {
public:
    // Opens the file `path` names now; nothing when it is not safe to run,
    // and `why` says why not. Symbolic links on the way are resolved once
    // and then no longer followed; with `noLink`, the file itself must not
    // be one (a hook's directory entry).
    static std::optional<Program> Open(const std::string &path, uid_t user, std::string &why, bool noLink = false);

    Program(Program &&other) noexcept;
    Program &operator=(Program &&other) noexcept;
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    ~Program();

    const std::string &Path() const { return path_; }
    int Descriptor() const { return fd_; }

private:
    Program(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// Why the folders on the way to `path` (resolved once) let someone other
// than root or `user` change what it names, or why they cannot be looked
// at; "" when they are safe. The file itself need not exist, and its own
// folder must then be writable by root or `user` alone: anyone else could
// make the file. With `itself`, `path` is a folder, checked as well. With
// `anyOwnerForLast`, the file's own folder may belong to anyone (an
// application's folder for its heartbeat), but still be written by its
// owner alone.
std::string Unsafe_Folders(const std::string &path, uid_t user, bool itself = false, bool anyOwnerForLast = false);

struct ProgramEnd {
    enum class How {
        Exited,    // `status` is its exit status
        Killed,    // a signal ended it: `status` is the signal
        TimedOut,  // it ran out of its budget and was stopped
        Cancelled, // `cancel` said so and it was stopped
        Stopped,   // a stop signal came (`stopSignal`); it was stopped
        NotRun,    // it could not be started: `error` says why
    };
    How how = How::NotRun;
    int status = 0;
    // A stop signal that came while it ran, whatever ended it (a time-out
    // or a cancel under way included): the caller must stop too.
    int stopSignal = 0;
    std::string error;
    // Bytes of its output past the cap, or past the length of a line,
    // counted and not handed on.
    std::size_t outputLeftOut = 0;
    // Processes it left behind (escaped from its group) that were killed.
    std::size_t leftBehind = 0;

    bool Succeeded() const { return how == How::Exited && status == 0; }
    // "exited with status 1", "killed after its time-out of 30s"...
    std::string Describe(core::Duration budget) const;
};

// At most this much of a run's output is handed on, in lines of at most
// LINE_CAP bytes; the rest is counted only.
constexpr std::size_t OUTPUT_CAP = 64 * 1024;
constexpr std::size_t LINE_CAP = 4 * 1024;

struct ProgramRun {
    const Program *program = nullptr;                // what runs
    std::vector<std::string> arguments;              // after argv[0], which is the program's path
    core::Duration budget{std::chrono::seconds(30)}; // stopped after this
    // How long it may take to go once asked to (SIGTERM) on a time-out, a
    // cancel or a stop, before it is killed (SIGKILL).
    core::Duration grace{std::chrono::seconds(2)};
    std::function<void(std::string_view)> output; // each line of its stdout and stderr; may be empty
    std::function<bool()> cancel;                 // asked now and then; true stops it; may be empty
    core::Duration cancelEvery{std::chrono::seconds(1)};
    const core::StopSignals *stop = nullptr; // a stop signal ends the wait too
    std::size_t outputCap = OUTPUT_CAP;
};

// Runs the program to its end and ends everything it started; its standard
// input is /dev/null and it inherits no blocked signals. An exception from
// `cancel` or `output` ends the program before it goes on.
ProgramEnd Run_Program(const ProgramRun &run);

// The lines of a stream of output, split as it comes in (each byte looked
// at once), handed on up to a cap, the rest counted.
class OutputLines {
public:
    OutputLines(std::function<void(std::string_view)> output, std::size_t cap, std::size_t lineCap = LINE_CAP);
    void Feed(std::string_view data);
    // The end of the stream: a last line without a newline is handed on.
    void Finish();
    std::size_t Kept() const { return kept_; }        // bytes handed on, newlines not counted
    std::size_t Left_Out() const { return leftOut_; } // bytes counted only, newlines not counted

private:
    void End_Line();
    std::function<void(std::string_view)> output_;
    std::size_t cap_, lineCap_;
    std::string line_;
    bool cut_ = false; // the line being read is past a cap: the rest of it is counted only
    std::size_t kept_ = 0, leftOut_ = 0;
};

// "/usr/bin/check --quick" split at blanks into an argument vector.
std::vector<std::string> Split_Command(std::string_view command);

} // namespace kestrun::tools
