#include "power_manager.h"

#include "board_session.h"
#include "items.h"
#include "programs.h"
#include "read_retries.h"
#include "session.h"
#include "system_bus.h"

#include <kestrun/board.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>

namespace kestrun::power {

using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

void Log(const std::string &message) { std::cerr << "kestrun-io: power: " << message << std::endl; }

std::string Wall_Time(TimePoint when)
{
    return core::Format_Timestamp(system_clock::now() +
                                  std::chrono::duration_cast<system_clock::duration>(when - steady_clock::now()));
}

bool Run_Parts_Name(const std::string &name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The state file that kestrun-mqtt publishes as its power topic: written
// whole to a new file and renamed over the old one, so that a reader never
// sees half of it.
class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}

    void Write(const char *state, const std::optional<TimePoint> &deadline, const std::string &reason = "")
    {
        nlohmann::ordered_json json{{"state", state}, {"time", core::Format_Timestamp(system_clock::now())}};
        if (deadline)
            json["deadline"] = Wall_Time(*deadline);
        if (!reason.empty())
            json["reason"] = reason;
        const std::string temporary = path_ + ".new";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << json.dump() << '\n';
            if (!out.flush()) {
                Log("could not write " + temporary + ": " + std::strerror(errno));
                return;
            }
        }
        if (std::rename(temporary.c_str(), path_.c_str()) != 0)
            Log("could not write " + path_ + ": " + std::strerror(errno));
    }

    void Remove() const
    {
        if (std::remove(path_.c_str()) != 0 && errno != ENOENT)
            Log("could not remove " + path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
};

TimePoint Boot_Time()
{
    timespec uptime{};
    clock_gettime(CLOCK_BOOTTIME, &uptime);
    return steady_clock::now() - std::chrono::seconds(uptime.tv_sec) - std::chrono::nanoseconds(uptime.tv_nsec);
}

// The longest the sequence may take from the ignition going off to the
// system being down, when nothing cancels it.
Duration Longest_Sequence(const Options &options, std::size_t hooks)
{
    const Settings &s = options.timeline;
    const Duration hooksTime = options.hookTimeout * static_cast<int>(hooks);
    const Duration withInhibitors =
        std::min(s.hold + hooksTime + s.inhibitorWait, std::max(s.hold + hooksTime, s.maxOnBattery));
    return withInhibitors + options.shutdownTime;
}

void Check_Board_Delay(const Board_State &state, const Options &options, std::size_t hooks)
{
    if (state.powerOffDelay == 0) {
        Log("the board's power-off delay is disabled");
        return;
    }
    const auto &times = board::POWER_OFF_TIMES;
    if (state.powerOffDelayTime < 0 || static_cast<std::size_t>(state.powerOffDelayTime) >= times.size())
        return;
    const auto &delay = times[static_cast<std::size_t>(state.powerOffDelayTime)];
    const Duration needed = Longest_Sequence(options, hooks);
    const auto cut = std::chrono::duration_cast<Duration>(delay.time);
    if (cut < needed)
        Log("warning: the board's power-off delay cuts the power " + std::string(delay.word) +
            " after the ignition goes off, but hold, hooks, inhibitors and shutdown may take " +
            core::Format_Duration(needed) + ": the system may lose its power before it is down");
    else
        Log("the board's power-off delay cuts the power " + std::string(delay.word) + " after the ignition goes off");
}

class Manager {
public:
    Manager(const Options &options, tools::Board &board)
        : options_(options), board_(board.Session()), timeline_(options.timeline, Boot_Time()),
          state_(options.stateFile)
    {}

    int Run()
    {
        std::vector<std::string> problems;
        const std::vector<tools::Program> hooks = Hooks_In(options_.hooks, problems);
        for (const std::string &problem : problems)
            Log(problem);
        Check_Board_Delay(board_.Read_State(), options_, hooks.size());
        Log("hold " + core::Format_Duration(options_.timeline.hold) + ", " + std::to_string(hooks.size()) +
            " hook(s) in " + options_.hooks);
        state_.Write("running", std::nullopt);

        for (auto poll = steady_clock::now();;) {
            const Phase before = timeline_.Current();
            const Phase phase = Read_Ignition();
            if (phase != before)
                Report(before, phase);
            if (phase == Phase::Hooks) {
                if (!Run_Hooks())
                    return EXIT_SUCCESS_STOPPED;
                continue;
            }
            if (phase == Phase::Inhibitors && !Inhibitors_Hold())
                continue; // decided; PowerOff is next
            if (phase == Phase::PowerOff)
                return Power_Off();
            poll = core::Next_Poll(poll, options_.interval);
            auto wake = poll;
            if (const auto end = timeline_.Hold_End(); end && phase == Phase::Holding)
                wake = std::min(wake, *end);
            if (stop_.Sleep_Until(wake) != 0)
                return EXIT_SUCCESS_STOPPED;
        }
    }

private:
    static constexpr int EXIT_SUCCESS_STOPPED = 0;

    // A reading that failed is no reading: the sequence stays where it is.
    Phase Read_Ignition()
    {
        int on = 0;
        if (!retries_.Try([&] { on = board_.Read(core::Ignition()); }))
            return timeline_.Current();
        return timeline_.Ignition(steady_clock::now(), on != 0);
    }

    // The log and the state file follow the sequence; the state file first,
    // so that whoever reads a line of the log finds the state it tells of.
    void Report(Phase before, Phase after)
    {
        if (timeline_.Cancelled()) {
            state_.Write("cancelled", std::nullopt, "ignition on");
            Log("the ignition is on again: power-off cancelled");
            return;
        }
        if (after == Phase::Holding) {
            const TimePoint end = *timeline_.Hold_End();
            state_.Write("holding", end);
            Log("the ignition is off: powering off at " + Wall_Time(end) + " unless it comes back on");
        } else if (after == Phase::Running && before == Phase::Holding) {
            state_.Write("running", std::nullopt);
            Log("the ignition is on again: hold ended");
        } else if (after == Phase::Hooks) {
            const TimePoint latest = Latest_Power_Off();
            state_.Write("pending", latest);
            Log("the ignition has been off for the hold time: powering off by " + Wall_Time(latest));
        }
    }

    TimePoint Latest_Power_Off() const
    {
        const Settings &s = options_.timeline;
        const TimePoint now = steady_clock::now();
        std::vector<std::string> ignored;
        const Duration hooksTime = options_.hookTimeout * static_cast<int>(Hooks_In(options_.hooks, ignored).size());
        return std::min(now + hooksTime + s.inhibitorWait,
                        std::max(now + hooksTime, *timeline_.Off_Since() + s.maxOnBattery));
    }

    // Runs the hooks in name order; false when a stop signal came.
    // An ignition back on stops the running hook and the rest.
    bool Run_Hooks()
    {
        // Opened and checked all at once: what a hook does to the files of
        // those after it changes nothing of what runs.
        std::vector<std::string> problems;
        const std::vector<tools::Program> hooks = Hooks_In(options_.hooks, problems);
        for (const std::string &problem : problems)
            Log(problem);
        for (const tools::Program &hook : hooks) {
            const std::string name = hook.Path().substr(hook.Path().rfind('/') + 1);
            Log("hook " + name + ": started");
            tools::ProgramRun run;
            run.program = &hook;
            run.budget = options_.hookTimeout;
            run.output = [&name](std::string_view line) { Log("hook " + name + ": " + std::string(line)); };
            run.cancel = [this] { return Read_Ignition() != Phase::Hooks; };
            run.cancelEvery = options_.interval;
            run.stop = &stop_;
            const tools::ProgramEnd end = tools::Run_Program(run);
            if (end.outputLeftOut != 0)
                Log("hook " + name + ": " + std::to_string(end.outputLeftOut) + " more bytes of its output left out");
            if (end.leftBehind != 0)
                Log("hook " + name + ": " + std::to_string(end.leftBehind) + " process(es) it left behind killed");
            Log("hook " + name + ": " + end.Describe(options_.hookTimeout));
            if (end.stopSignal != 0)
                return false;
            if (timeline_.Current() != Phase::Hooks) {
                Report(Phase::Hooks, timeline_.Current());
                return true;
            }
        }
        timeline_.Hooks_Done(steady_clock::now());
        return true;
    }

    // True while the inhibitors hold the power-off (and it was waited for a
    // poll); false once the timeline has decided.
    bool Inhibitors_Hold()
    {
        std::vector<tools::Inhibitor> held;
        try {
            held = Bus().Shutdown_Inhibitors();
        } catch (const core::Failure &failure) {
            // logind is the one to power off: without it the power-off
            // fails below and says so.
            Log(failure.what());
        }
        const Phase phase = timeline_.Inhibitors(steady_clock::now(), !held.empty());
        if (phase == Phase::PowerOff) {
            switch (*timeline_.Released()) {
            case Release::Free: break;
            case Release::WaitOver:
                Log("inhibitors still held after " + core::Format_Duration(options_.timeline.inhibitorWait) +
                    ": powering off all the same");
                break;
            case Release::BatteryLimit:
                Log("on battery for " + core::Format_Duration(options_.timeline.maxOnBattery) +
                    ": powering off despite the inhibitors");
                break;
            }
            return false;
        }
        std::string names;
        for (const tools::Inhibitor &inhibitor : held)
            names += (names.empty() ? "" : ", ") + inhibitor.who + " (" + inhibitor.why + ", " + inhibitor.mode + ")";
        if (names != lastInhibitors_)
            Log("waiting for the shutdown inhibitors: " + names);
        lastInhibitors_ = names;
        auto wake = steady_clock::now() + options_.interval;
        if (const auto deadline = timeline_.Inhibitor_Deadline())
            wake = std::min(wake, *deadline);
        if (stop_.Sleep_Until(wake) != 0)
            throw StopRequested{};
        const Phase before = timeline_.Current();
        if (const Phase after = Read_Ignition(); after != before)
            Report(before, after);
        return true;
    }

    int Power_Off()
    {
        // A stop that came since the last wait is honoured: never a
        // power-off after the service was told to stop.
        if (stop_.Sleep_Until(steady_clock::now()) != 0)
            return EXIT_SUCCESS_STOPPED;
        // Connected first: without a system bus there is no power-off to
        // announce. A failure is said in the state file by Run.
        Bus();
        state_.Write("powering-off", std::nullopt);
        poweringOff_ = true;
        Log("powering off");
        Bus().Power_Off();
        // The system goes down and stops this service as it does.
        return EXIT_SUCCESS_STOPPED;
    }

    tools::SystemBus &Bus()
    {
        if (!bus_)
            bus_.emplace();
        return *bus_;
    }

public:
    struct StopRequested {};
    bool Powering_Off() const { return poweringOff_; }

private:
    const Options &options_;
    core::StopSignals stop_;
    core::BoardSession &board_;
    Timeline timeline_;
    StateFile state_;
    tools::ReadRetries retries_{Log};
    std::optional<tools::SystemBus> bus_;
    std::string lastInhibitors_;
    bool poweringOff_ = false;
};

} // namespace

std::vector<tools::Program> Hooks_In(const std::string &directory, std::vector<std::string> &problems)
{
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
        problems.push_back("hooks: " + directory + ": " +
                           (errno == ENOENT ? std::string("no such folder") : std::strerror(errno)) +
                           ": no hook is run");
        return {};
    }
    if (const std::string why = tools::Unsafe_Folders(directory, 0, true); !why.empty()) {
        problems.push_back("hooks: " + directory + ": " + why + ": no hook is run");
        return {};
    }
    std::vector<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        problems.push_back("hooks: " + directory + ": " + std::strerror(errno) + ": no hook is run");
        return {};
    }
    while (const dirent *entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<tools::Program> hooks;
    for (const std::string &name : names) {
        if (!Run_Parts_Name(name)) {
            problems.push_back("hook " + name + " left out: only letters, digits, '_' and '-' make a hook's name");
            continue;
        }
        std::string why;
        if (auto hook = tools::Program::Open(directory + "/" + name, 0, why, true))
            hooks.push_back(std::move(*hook));
        else
            problems.push_back("hook " + name + " " + why + ": left out");
    }
    return hooks;
}

int Run(const Options &options, tools::Board &board)
{
    // The state file never outlives what it says: a stop takes it away (as
    // systemd does with the service's runtime folder), a failure says so
    // instead of a deadline that will pass.
    StateFile state(options.stateFile);
    try {
        Manager manager(options, board);
        const int status = manager.Run();
        if (!manager.Powering_Off())
            state.Remove();
        return status;
    } catch (const Manager::StopRequested &) {
        state.Remove();
        return 0;
    } catch (const core::Failure &failure) {
        state.Write("failed", std::nullopt, failure.what());
        throw;
    }
}

} // namespace kestrun::power
