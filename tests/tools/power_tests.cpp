// kestrun-io's ignition power-off, played against a clock of the test's
// own, and the pieces it runs: the hooks directory and other programs.
#include "power_manager.h"
#include "power_timeline.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kestrun::power;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Hold 5 s, inhibitors waited for 60 s at most, 10 min on battery; the
// system has been up long enough unless a case says otherwise.
Settings Board_Settings()
{
    Settings s;
    s.hold = 5s;
    s.minUptime = 0s;
    s.inhibitorWait = 60s;
    s.maxOnBattery = 10min;
    return s;
}

// One thing that happens, at a time after the start of the scenario, and
// the phase it must leave.
struct Event {
    enum Kind { IgnitionOff, IgnitionOn, HooksDone, InhibitorsHeld, InhibitorsFree } kind;
    kestrun::core::Duration at;
    Phase expected;
};

struct Case {
    const char *name;
    std::vector<Event> events;
    std::optional<Release> release = std::nullopt; // at the end
    Settings settings = Board_Settings();
    kestrun::core::Duration uptimeAtStart = 1h;
};

Case With(Case c, Settings s, kestrun::core::Duration uptime = 1h)
{
    c.settings = s;
    c.uptimeAtStart = uptime;
    return c;
}

Settings Min_Uptime(kestrun::core::Duration minUptime)
{
    Settings s = Board_Settings();
    s.minUptime = minUptime;
    return s;
}

Settings Battery(kestrun::core::Duration maxOnBattery)
{
    Settings s = Board_Settings();
    s.maxOnBattery = maxOnBattery;
    return s;
}

using E = Event;
const std::vector<Case> CASES = {
    {"hold_must_pass_in_full",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 4999ms, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks}}},
    {"crank_dip_starts_the_hold_again",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOn, 2s, Phase::Running},
      {E::IgnitionOff, 2500ms, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Holding},
      {E::IgnitionOff, 7499ms, Phase::Holding},
      {E::IgnitionOff, 7500ms, Phase::Hooks}}},
    {"ignition_back_during_hooks_cancels",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::IgnitionOn, 6s, Phase::Running},
      {E::HooksDone, 7s, Phase::Running},
      {E::IgnitionOff, 8s, Phase::Holding},
      {E::IgnitionOff, 12s, Phase::Holding},
      {E::IgnitionOff, 13s, Phase::Hooks}}},
    {"ignition_back_while_inhibited_cancels",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::HooksDone, 6s, Phase::Inhibitors},
      {E::InhibitorsHeld, 7s, Phase::Inhibitors},
      {E::IgnitionOn, 8s, Phase::Running},
      {E::InhibitorsFree, 9s, Phase::Running}}},
    {"inhibitor_held_then_released",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::HooksDone, 6s, Phase::Inhibitors},
      {E::InhibitorsHeld, 30s, Phase::Inhibitors},
      {E::InhibitorsHeld, 65s, Phase::Inhibitors},
      {E::InhibitorsFree, 65500ms, Phase::PowerOff}},
     Release::Free},
    {"no_inhibitor_powers_off_at_once",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::HooksDone, 5s, Phase::Inhibitors},
      {E::InhibitorsFree, 5s, Phase::PowerOff}},
     Release::Free},
    {"inhibitor_wait_capped",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::HooksDone, 10s, Phase::Inhibitors},
      {E::InhibitorsHeld, 69999ms, Phase::Inhibitors},
      {E::InhibitorsHeld, 70s, Phase::PowerOff}},
     Release::WaitOver},
    {"power_off_is_not_taken_back",
     {{E::IgnitionOff, 0s, Phase::Holding},
      {E::IgnitionOff, 5s, Phase::Hooks},
      {E::HooksDone, 5s, Phase::Inhibitors},
      {E::InhibitorsFree, 5s, Phase::PowerOff},
      {E::IgnitionOn, 6s, Phase::PowerOff}},
     Release::Free},
    // Up for 1 min when the ignition goes off, at least 3 min before a power-off.
    With({"minimum_uptime_holds_it_back",
          {{E::IgnitionOff, 0s, Phase::Holding},
           {E::IgnitionOff, 5s, Phase::Holding},
           {E::IgnitionOff, 119999ms, Phase::Holding},
           {E::IgnitionOff, 2min, Phase::Hooks}}},
         Min_Uptime(3min), 1min),
    With({"minimum_uptime_long_past", {{E::IgnitionOff, 0s, Phase::Holding}, {E::IgnitionOff, 5s, Phase::Hooks}}},
         Min_Uptime(3min), 10min),
    // 90 s on battery: the inhibitors count for 90 s after the ignition went
    // off, not the 60 s after the hooks.
    With({"battery_limit_ends_the_inhibitors",
          {{E::IgnitionOff, 0s, Phase::Holding},
           {E::IgnitionOff, 5s, Phase::Hooks},
           {E::HooksDone, 50s, Phase::Inhibitors},
           {E::InhibitorsHeld, 89999ms, Phase::Inhibitors},
           {E::InhibitorsHeld, 90s, Phase::PowerOff}},
          Release::BatteryLimit},
         Battery(90s)),
};

class TimelineTest : public testing::TestWithParam<Case> {};

TEST_P(TimelineTest, Scenario)
{
    const Case &c = GetParam();
    const TimePoint start{1000h};
    Timeline timeline(c.settings, start - c.uptimeAtStart);
    for (const Event &event : c.events) {
        const TimePoint now = start + event.at;
        Phase phase{};
        switch (event.kind) {
        case Event::IgnitionOff:
        case Event::IgnitionOn: phase = timeline.Ignition(now, event.kind == Event::IgnitionOn); break;
        case Event::HooksDone:
            timeline.Hooks_Done(now);
            phase = timeline.Current();
            break;
        case Event::InhibitorsHeld:
        case Event::InhibitorsFree: phase = timeline.Inhibitors(now, event.kind == Event::InhibitorsHeld); break;
        }
        EXPECT_EQ(Phase_Word(phase), std::string(Phase_Word(event.expected)))
            << "at " << kestrun::core::Format_Duration(event.at);
    }
    EXPECT_EQ(timeline.Released(), c.release);
}

INSTANTIATE_TEST_SUITE_P(Power, TimelineTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

TEST(Timeline, CancelIsSaidOnceAndOnlyPastTheHold)
{
    Timeline timeline(Board_Settings(), TimePoint{});
    const TimePoint t{1h};
    timeline.Ignition(t, false);
    timeline.Ignition(t + 1s, true);
    EXPECT_FALSE(timeline.Cancelled()); // a dip in the hold is no cancel
    timeline.Ignition(t + 2s, false);
    timeline.Ignition(t + 7s, false);
    ASSERT_EQ(timeline.Current(), Phase::Hooks);
    timeline.Ignition(t + 8s, true);
    EXPECT_TRUE(timeline.Cancelled());
    timeline.Ignition(t + 9s, true);
    EXPECT_FALSE(timeline.Cancelled());
}

// ---- the hooks directory ---------------------------------------------------

using kestrun::tools::Program;

std::vector<std::string> Paths(const std::vector<Program> &programs)
{
    std::vector<std::string> paths;
    for (const Program &program : programs)
        paths.push_back(program.Path());
    return paths;
}

// A folder of root's that nobody else may write, as the hooks must have.
class RootFolder : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the hooks must belong to root: run as root to make some";
        char name[] = "/tmp/kestrun-hooks.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        chmod(directory.c_str(), 0755);
    }
    void TearDown() override
    {
        if (!directory.empty())
            fs::remove_all(directory);
    }
    std::string Script(const std::string &name, const std::string &body, mode_t mode = 0755)
    {
        const std::string path = directory + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string directory;
};

using HooksDirectory = RootFolder;

TEST_F(HooksDirectory, NameOrderAndOnlySafeExecutablesEachLeftOutSaid)
{
    Script("20-upload", "", 0755);
    Script("10-sync", "", 0700);
    Script("30-anyone-may-change", "", 0777);
    Script("40-not-executable", "", 0644);
    Script("15-sync.dpkg-old", "", 0755);
    Script("05-backup~", "", 0755);
    fs::create_symlink(directory + "/10-sync", directory + "/50-link");
    fs::create_directory(directory + "/60-folder");
    std::vector<std::string> problems;
    EXPECT_EQ(Paths(Hooks_In(directory, problems)),
              (std::vector<std::string>{directory + "/10-sync", directory + "/20-upload"}));
    const std::vector<std::string> expected{
        "hook 05-backup~ left out: only letters, digits, '_' and '-' make a hook's name",
        "hook 15-sync.dpkg-old left out: only letters, digits, '_' and '-' make a hook's name",
        "hook 30-anyone-may-change is writable by others than root: left out",
        "hook 40-not-executable is not executable: left out",
        "hook 50-link is a symbolic link: left out",
        "hook 60-folder is not a regular file: left out",
    };
    EXPECT_EQ(problems, expected);
}

TEST_F(HooksDirectory, FolderOthersMayWriteRunsNone)
{
    Script("10-sync", "");
    fs::create_directory(directory + "/hooks");
    chmod((directory + "/hooks").c_str(), 0755);
    Script("hooks/10-sync", "");
    // The hooks' own folder, or one above it. The sticky bit keeps others
    // from replacing what is in a folder, not from adding hooks to it.
    struct Layout {
        std::string hooks;
        mode_t mode;
        bool runs;
    };
    for (const Layout &c :
         {Layout{directory, 0775, false}, Layout{directory, 0757, false}, Layout{directory, 01777, false},
          Layout{directory + "/hooks", 0775, false}, Layout{directory + "/hooks", 01777, true}}) {
        chmod(directory.c_str(), c.mode);
        std::vector<std::string> problems;
        EXPECT_EQ(Hooks_In(c.hooks, problems).size(), c.runs ? 1u : 0u) << c.hooks << " " << c.mode;
        if (!c.runs) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], "hooks: " + c.hooks + ": the folder " + directory +
                                       " is writable by others than root: no hook is run");
        }
        chmod(directory.c_str(), 0755);
    }
}

TEST(Hooks, MissingDirectoryIsSaid)
{
    std::vector<std::string> problems;
    EXPECT_TRUE(Hooks_In("/nonexistent/kestrun-io/power-off.d", problems).empty());
    EXPECT_EQ(problems,
              (std::vector<std::string>{"hooks: /nonexistent/kestrun-io/power-off.d: no such folder: no hook is run"}));
}

// ---- other programs ------------------------------------------------------

using kestrun::tools::OutputLines;
using kestrun::tools::ProgramEnd;
using kestrun::tools::ProgramRun;

Program Open(const std::string &path)
{
    std::string why;
    std::optional<Program> program = Program::Open(path, geteuid(), why);
    if (!program)
        throw std::runtime_error(path + ": " + why);
    return std::move(*program);
}

ProgramEnd Shell(const std::string &script, kestrun::core::Duration budget, std::vector<std::string> *lines = nullptr,
                 const kestrun::core::StopSignals *stop = nullptr)
{
    const Program shell = Open("/bin/sh");
    ProgramRun run;
    run.program = &shell;
    run.arguments = {"-c", script};
    run.budget = budget;
    run.stop = stop;
    if (lines != nullptr)
        run.output = [lines](std::string_view line) { lines->emplace_back(line); };
    return kestrun::tools::Run_Program(run);
}

TEST(Programs, EndsAndOutput)
{
    std::vector<std::string> lines;
    const ProgramEnd end = Shell("echo one; echo two >&2; printf three; exit 4", 60s, &lines);
    EXPECT_EQ(end.how, ProgramEnd::How::Exited);
    EXPECT_EQ(end.status, 4);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(end.Describe(60s), "exited with status 4");

    EXPECT_EQ(Shell("kill -USR1 $$", 60s).how, ProgramEnd::How::Killed);
    EXPECT_TRUE(Shell("exit 0", 60s).Succeeded());
}

// The time-out ends the whole group: a child left behind would keep the
// pipe open, and the power-off waiting.
TEST(Programs, TimeOutEndsTheGroup)
{
    const ProgramEnd end = Shell("sleep 600 & sleep 600", 300ms);
    EXPECT_EQ(end.how, ProgramEnd::How::TimedOut);
    EXPECT_EQ(end.Describe(300ms), "was killed after its time-out of 300ms");
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

pid_t Read_Pid(const std::string &path)
{
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
}

// However a program's children try to escape (a group or a session of their
// own, a double fork), none outlives it, whether it ends by itself or is
// timed out.
TEST_F(RootFolder, NothingItStartedOutlivesIt)
{
    const std::string pids = directory + "/pids";
    for (const auto &[script, budget] : {
             std::pair{"setsid sleep 600 & echo $! > " + pids + "; sleep 0", 60s},
             std::pair{"(setsid sh -c 'echo $$ > " + pids + "; exec sleep 600' &) ; while [ ! -s " + pids +
                           " ]; do sleep 0.01; done",
                       60s},
             std::pair{"setsid sh -c 'echo $$ > " + pids + "; exec sleep 600' & sleep 600", 1s},
         }) {
        fs::remove(pids);
        const ProgramEnd end = Shell(script, budget);
        const pid_t escaped = Read_Pid(pids);
        ASSERT_GT(escaped, 0) << script;
        EXPECT_FALSE(Alive(escaped)) << script;
        EXPECT_GE(end.leftBehind, 1u) << script;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // and nothing left to reap
    }
}

// The program that runs is the file that was opened and checked, whatever
// is put at its path afterwards: another file, or a link to one.
TEST_F(RootFolder, RunsTheFileThatWasChecked)
{
    const std::string path = Script("check", "echo checked\n");
    const std::string other = Script("other", "echo swapped\n");
    for (const bool link : {false, true}) {
        Script("check", "echo checked\n");
        const Program program = Open(path);
        if (link) {
            fs::remove(path);
            fs::create_symlink(other, path);
        } else {
            fs::rename(other, path);
            Script("other", "echo swapped\n");
        }
        std::vector<std::string> lines;
        ProgramRun run;
        run.program = &program;
        run.output = [&lines](std::string_view line) { lines.emplace_back(line); };
        const ProgramEnd end = kestrun::tools::Run_Program(run);
        EXPECT_TRUE(end.Succeeded()) << end.Describe(run.budget);
        EXPECT_EQ(lines, std::vector<std::string>{"checked"}) << "link " << link;
        fs::remove(path);
    }
}

TEST_F(RootFolder, WhatIsNotSafeToRunIsNotOpened)
{
    const std::string safe = Script("check", "");
    fs::create_directory(directory + "/open");
    Script("open/check", "");
    fs::create_symlink(safe, directory + "/link");
    struct Opening {
        std::string path;
        mode_t folderMode;
        bool noLink;
        std::string why;
    };
    const std::vector<Opening> cases{
        {safe, 0755, false, ""},
        {directory + "/link", 0755, false, ""}, // resolved once: the file it names is checked
        {directory + "/link", 0755, true, "is a symbolic link"},
        {directory + "/open/check", 0777, false, "the folder " + directory + "/open is writable by others than root"},
        {directory + "/open/check", 01777, false, ""}, // sticky: nobody else may replace root's file
        {directory + "/missing", 0755, false, "No such file or directory"},
        {"relative/check", 0755, false, "not an absolute path"},
    };
    for (const Opening &c : cases) {
        chmod((directory + "/open").c_str(), c.folderMode);
        std::string why;
        const bool opened = Program::Open(c.path, 0, why, c.noLink).has_value();
        EXPECT_EQ(opened, c.why.empty()) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
}

// A stop signal is never lost, in whichever part of a run it comes: while
// the program runs, or while it is being stopped after its time-out (the
// program itself sends it from its SIGTERM handler, so the signal falls in
// that window every time).
TEST(Programs, StopSignalInEveryWindowIsKept)
{
    const kestrun::core::StopSignals stop({SIGUSR2});
    struct Window {
        std::string script;
        ProgramEnd::How how;
    };
    for (const Window &c : {
             Window{"kill -USR2 $PPID; exec sleep 600", ProgramEnd::How::Stopped},
             Window{"trap 'kill -USR2 $PPID; exec sleep 600' TERM; sleep 600 & wait", ProgramEnd::How::TimedOut},
         }) {
        const ProgramEnd end = Shell(c.script, 300ms, nullptr, &stop);
        EXPECT_EQ(end.how, c.how) << c.script;
        EXPECT_EQ(end.stopSignal, SIGUSR2) << c.script;
        EXPECT_EQ(stop.Sleep_Until(std::chrono::steady_clock::now()), 0); // taken once, not twice
    }
}

// A stop signal that waits is taken even when the time to wait is up: the
// last look before a power-off.
TEST(Programs, StopSignalWaitingIsTakenAfterTheDeadline)
{
    const kestrun::core::StopSignals stop({SIGUSR2});
    const auto past = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(stop.Sleep_Until(past), 0);
    std::raise(SIGUSR2);
    EXPECT_EQ(stop.Sleep_Until(past), SIGUSR2);
    EXPECT_EQ(stop.Sleep_Until(past), 0);
}

// A few megabytes of output: at most the cap is handed on, every other byte
// is counted, and a line longer than its cap is handed on cut.
TEST(Programs, OutputIsCappedAndCounted)
{
    constexpr std::size_t TOTAL = 3'000'000;
    for (const auto &[script, longest] : {
             std::pair{"head -c 3000000 /dev/zero | tr '\\0' x | fold -w 100", std::size_t{100}},
             std::pair{"head -c 3000000 /dev/zero | tr '\\0' x", kestrun::tools::LINE_CAP},
         }) {
        std::vector<std::string> lines;
        const ProgramEnd end = Shell(script, 60s, &lines);
        EXPECT_TRUE(end.Succeeded()) << script;
        std::size_t kept = 0;
        for (const std::string &line : lines) {
            EXPECT_LE(line.size(), longest);
            kept += line.size();
        }
        EXPECT_LE(kept, kestrun::tools::OUTPUT_CAP) << script;
        EXPECT_GE(kept, std::min(kestrun::tools::OUTPUT_CAP - longest, longest)) << script;
        EXPECT_EQ(kept + end.outputLeftOut, TOTAL) << script;
    }
}

TEST(Programs, LinesSplitAsTheyCome)
{
    struct Stream {
        std::vector<std::string> chunks;
        std::size_t cap, lineCap;
        std::vector<std::string> lines;
        std::size_t leftOut;
    };
    const std::vector<Stream> cases{
        {{"one\ntw", "o\n\nthree"}, 100, 100, {"one", "two", "", "three"}, 0},
        {{"abcdef\ngh\n"}, 100, 4, {"abcd", "gh"}, 2},            // a long line cut
        {{"abc\n", "defg\nhij\n\n\n"}, 5, 100, {"abc", "de"}, 5}, // the run's cap reached inside a line
        {{"a", "b", "c", "d", "\n"}, 100, 3, {"abc"}, 1},
    };
    for (const Stream &c : cases) {
        std::vector<std::string> lines;
        OutputLines splitter([&lines](std::string_view line) { lines.emplace_back(line); }, c.cap, c.lineCap);
        for (const std::string &chunk : c.chunks)
            splitter.Feed(chunk);
        splitter.Finish();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(splitter.Left_Out(), c.leftOut);
    }
}

TEST(Programs, NeverThroughAShell)
{
    std::string why;
    for (const std::string path : {"sh", "", "/nonexistent/hook"})
        EXPECT_FALSE(Program::Open(path, 0, why).has_value()) << path;
    EXPECT_EQ(kestrun::tools::Run_Program(ProgramRun{}).how, ProgramEnd::How::NotRun);
    EXPECT_EQ(kestrun::tools::Split_Command("  /bin/check  --quick\t'a b'"),
              (std::vector<std::string>{"/bin/check", "--quick", "'a", "b'"}));
}

} // namespace
