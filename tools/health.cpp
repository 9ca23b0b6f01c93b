#include "health.h"

#include "programs.h"
#include "system_bus.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>

namespace kestrun::tools {

namespace {

void Log(const std::string &message) { std::cerr << "kestrun-io: " << message << std::endl; }

} // namespace

Health::Health(HealthChecks checks, const core::StopSignals *stop) : checks_(std::move(checks)), stop_(stop) {}

Health::~Health() = default;

std::string Health::Command(const std::string &command, int &signal)
{
    std::string last;
    ProgramRun run;
    run.argv = Split_Command(command);
    run.budget = checks_.commandTimeout;
    run.output = [&last](std::string_view line) {
        if (!line.empty())
            last = line;
    };
    run.stop = stop_;
    const ProgramEnd end = Run_Program(run);
    if (end.how == ProgramEnd::How::Stopped)
        signal = end.status;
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
    const auto age = std::chrono::duration_cast<core::Duration>(std::chrono::system_clock::now() - modified);
    if (age <= checks_.maxAge)
        return "";
    return "last modified " + core::Format_Duration(std::chrono::duration_cast<std::chrono::seconds>(age)) +
           " ago, more than " + core::Format_Duration(checks_.maxAge);
}

std::string Health::Unit(const std::string &unit)
{
    try {
        if (!bus_)
            bus_ = std::make_unique<SystemBus>();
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
    if (known == failing_.end() || known->second != failure)
        Log("check failed: " + check + ": " + failure);
    failing_[check] = failure;
}

Verdict Health::Check()
{
    Verdict verdict;
    const bool maintenance = !checks_.maintenance.empty() && std::filesystem::exists(checks_.maintenance);
    if (maintenance != maintenance_) {
        maintenance_ = maintenance;
        Log(maintenance
                ? "maintenance: " + checks_.maintenance + " is there: the board is kept alive without the checks"
                : "maintenance over (" + checks_.maintenance + " removed): the checks count again");
    }
    if (maintenance)
        return verdict;

    for (const std::string &command : checks_.commands) {
        const std::string failure = Command(command, verdict.signal);
        if (verdict.signal != 0)
            return verdict;
        Record("command " + command, failure);
    }
    for (const std::string &file : checks_.files)
        Record("file " + file, File(file));
    for (const std::string &unit : checks_.units)
        Record("unit " + unit, Unit(unit));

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
