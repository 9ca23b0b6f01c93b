/*
 * Decides, round by round, whether the watchdog's count may be restarted. Check looks at the
 * maintenance flag first, then runs the commands, the files and the units, and hands each result
 * to Record, where an empty string means passed. Record keeps the failures in failing_, which
 * lasts from round to round; the verdict is healthy when that map is empty. A stop signal seen
 * while a command runs ends the round at once and is passed up in the verdict. The state kept
 * between rounds also limits the log to changes.
 */
#include "health.h"

#include "programs.h"
#include "system_bus.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrun::tools {

namespace {

void Log(const std::string &message) { std::cerr << "kestrun-io: " << message << std::endl; }

} // namespace

// The stop signals are borrowed, not owned: stop must outlive this object, since each command run
// is given the pointer.
Health::Health(HealthChecks checks, const core::StopSignals *stop) : checks_(std::move(checks)), stop_(stop) {}

// Defined here, where SystemBus is a complete type; the header only declares it, and the
// unique_ptr could not delete it there.
Health::~Health() = default;

// Stops at the first path that is refused, the flag before the files, and names that one only.
std::string HealthChecks::Unsafe_Paths() const
{
    // The flag is an administrator's: root's folders (or ours) all the way.
    // A heartbeat is its application's: its own folder may be the
    // application's, written by that user alone.
    if (!maintenance.empty())
        if (const std::string why = Unsafe_Folders(maintenance, geteuid()); !why.empty())
            return "maintenance flag " + maintenance + ": " + why +
                   ": it must lie in folders that only root or the user running the checks can write";
    for (const std::string &file : files)
        if (const std::string why = Unsafe_Folders(file, geteuid(), false, true); !why.empty())
            return "check file " + file + ": " + why +
                   ": it must lie in a folder that only its owner can write, below folders that only root or "
                   "the user running the checks can write";
    return "";
}

// Needs a command that splits into at least one word, which Keepalive_Plan has checked. The
// program is opened anew at each call, so one that is missing in this round may be found in the
// next. When it cannot be opened, signal is left as it was.
std::string Health::Command(const std::string &command, int &signal)
{
    const std::vector<std::string> words = Split_Command(command);
    std::string why;
    const std::optional<Program> program = Program::Open(words.front(), geteuid(), why);
    if (!program)
        return "could not be run: " + words.front() + " " + why;
    // The last line that is not empty becomes the end of the failure text, as the likeliest to say
    // what went wrong.
    std::string last;
    ProgramRun run;
    run.program = &*program;
    run.arguments.assign(words.begin() + 1, words.end());
    run.budget = checks_.commandTimeout;
    run.grace = checks_.Grace();
    run.output = [&last](std::string_view line) {
        if (!line.empty())
            last = line;
    };
    run.stop = stop_;
    const ProgramEnd end = Run_Program(run);
    signal = end.stopSignal;
    // The insert comes second in the condition, so a command enters chatty_ only once output was
    // really left out, and the message appears only on that first insertion.
    if (end.outputLeftOut != 0 && chatty_.insert(command).second)
        Log("command " + command + ": " + std::to_string(end.outputLeftOut) +
            " bytes of its output left out (it may print " + std::to_string(OUTPUT_CAP) + " bytes, in lines of " +
            std::to_string(LINE_CAP) + " at most; said once)");
    // A stopped command also gives "", though it did not pass; the caller must look at signal
    // before it records the result.
    if (end.Succeeded() || signal != 0)
        return "";
    return end.Describe(checks_.commandTimeout) + (last.empty() ? "" : ": " + last);
}

std::string Health::File(const std::string &path) const
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::strerror(errno);
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // An age equal to maxAge still passes: with one minute, a file modified exactly 60 seconds ago
    // is fine and one of 61 seconds fails.
    const auto age = std::chrono::duration_cast<core::Duration>(std::chrono::system_clock::now() - modified);
    if (age <= checks_.maxAge)
        return "";
    return "last modified " + core::Format_Duration(std::chrono::duration_cast<std::chrono::seconds>(age)) +
           " ago, more than " + core::Format_Duration(checks_.maxAge);
}

// The bus connection is made for the first unit and shared by later units and rounds. A unit in
// another state fails with that state's name as the reason.
std::string Health::Unit(const std::string &unit)
{
    try {
        if (!bus_)
            bus_ = std::make_unique<SystemBus>(
                std::chrono::duration_cast<std::chrono::microseconds>(checks_.commandTimeout));
        const std::string state = bus_->Unit_State(unit);
        return state == "active" ? "" : state;
    } catch (const core::Failure &failure) {
        bus_.reset(); // connect afresh next time
        return failure.what();
    }
}

void Health::Record(const std::string &check, const std::string &failure)
{
    const auto known = failing_.find(check);
    if (failure.empty()) {
        if (known != failing_.end()) {
            Log("check passes again: " + check);
            failing_.erase(known);
        }
        return;
    }
    // The reason is compared too, so a check that goes on failing for the same reason is logged
    // once, but a new reason is logged again.
    if (known == failing_.end() || known->second != failure)
        Log("check failed: " + check + ": " + failure);
    failing_[check] = failure;
}

bool Health::Maintenance()
{
    if (checks_.maintenance.empty())
        return false;
    const std::string check = "maintenance flag " + checks_.maintenance;
    struct stat info {};
    if (stat(checks_.maintenance.c_str(), &info) == 0) {
        // Clears an earlier "cannot tell" failure, which would otherwise still be in failing_ when
        // the maintenance ends.
        Record(check, "");
        return true;
    }
    // Not there is not there; a path that cannot be looked at (a loop of
    // links, a folder that may not be searched) tells nothing: no check
    // counts for a maintenance that may not be.
    Record(check, errno == ENOENT || errno == ENOTDIR
                      ? ""
                      : std::string("cannot tell whether it is there: ") + std::strerror(errno));
    return false;
}

Verdict Health::Check()
{
    Verdict verdict;
    const bool maintenance = Maintenance();
    // maintenance_ starts as false, so a first round without the flag logs nothing.
    if (maintenance != maintenance_) {
        maintenance_ = maintenance;
        Log(maintenance
                ? "maintenance: " + checks_.maintenance + " is there: the board is kept alive without the checks"
                : "maintenance over (" + checks_.maintenance + " removed): the checks count again");
    }
    // The verdict is still healthy by default here. Failures recorded before the maintenance stay
    // in failing_ until their checks run again.
    if (maintenance)
        return verdict;

    for (const std::string &command : checks_.commands) {
        const std::string failure = Command(command, verdict.signal);
        // Leaves before Record, which would take the empty failure for a pass. The verdict still
        // says healthy, so the caller must test signal first.
        if (verdict.signal != 0)
            return verdict;
        // The kind in front of the name keeps a file and a unit of the same name apart in
        // failing_. A failure does not end the round: the later checks still run and are logged.
        Record("command " + command, failure);
    }
    for (const std::string &file : checks_.files)
        Record("file " + file, File(file));
    for (const std::string &unit : checks_.units)
        Record("unit " + unit, Unit(unit));

    // Also counts a maintenance flag that could not be looked at, which Maintenance recorded in
    // the same map.
    verdict.healthy = failing_.empty();
    if (verdict.healthy != healthy_) {
        healthy_ = verdict.healthy;
        Log(healthy_ ? "every check passes: the watchdog's count is restarted again"
                     : "the watchdog's count is no longer restarted: the board resets after the watchdog's "
                       "time-out unless every check passes again");
    }
    return verdict;
}

} // namespace kestrun::tools
