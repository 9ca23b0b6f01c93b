// kestrun-io's ignition power-off, played against a clock of the test's
// own, and the pieces it runs: the hooks directory and other programs.
#include "power_manager.h"
#include "power_timeline.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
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

class HooksDirectory : public testing::Test {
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
    void Hook(const std::string &name, mode_t mode)
    {
        const std::string path = directory + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), mode);
    }
    std::string directory;
};

TEST_F(HooksDirectory, NameOrderAndOnlySafeExecutables)
{
    Hook("20-upload", 0755);
    Hook("10-sync", 0700);
    Hook("30-anyone-may-change", 0777);
    Hook("40-not-executable", 0644);
    Hook("15-sync.dpkg-old", 0755);
    Hook("05-backup~", 0755);
    std::vector<std::string> problems;
    EXPECT_EQ(Hooks_In(directory, problems),
              (std::vector<std::string>{directory + "/10-sync", directory + "/20-upload"}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("30-anyone-may-change is writable by others than root"), std::string::npos);
}

TEST_F(HooksDirectory, DirectoryOthersMayWriteRunsNone)
{
    Hook("10-sync", 0755);
    for (const mode_t mode : {mode_t{0775}, mode_t{0757}}) {
        chmod(directory.c_str(), mode);
        std::vector<std::string> problems;
        EXPECT_TRUE(Hooks_In(directory, problems).empty());
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("no hook is run"), std::string::npos);
    }
}

TEST(Hooks, MissingDirectoryIsNoHooksAndNoProblem)
{
    std::vector<std::string> problems;
    EXPECT_TRUE(Hooks_In("/nonexistent/kestrun-io/power-off.d", problems).empty());
    EXPECT_TRUE(problems.empty());
}

// ---- other programs ------------------------------------------------------

using kestrun::tools::ProgramEnd;
using kestrun::tools::ProgramRun;

ProgramEnd Shell(const std::string &script, kestrun::core::Duration budget, std::vector<std::string> *lines = nullptr)
{
    ProgramRun run;
    run.argv = {"/bin/sh", "-c", script};
    run.budget = budget;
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

// The time-out kills the whole group: a child left behind would keep the
// pipe open, and the power-off waiting.
TEST(Programs, TimeOutKillsTheGroup)
{
    const ProgramEnd end = Shell("sleep 600 & sleep 600", 300ms);
    EXPECT_EQ(end.how, ProgramEnd::How::TimedOut);
    EXPECT_EQ(end.Describe(300ms), "was killed after its time-out of 300ms");
}

TEST(Programs, NeverThroughAShell)
{
    ProgramRun run;
    for (const auto &argv : std::vector<std::vector<std::string>>{{"sh", "-c", "true"}, {}, {"/nonexistent/hook"}}) {
        run.argv = argv;
        EXPECT_EQ(kestrun::tools::Run_Program(run).how, ProgramEnd::How::NotRun);
    }
    EXPECT_EQ(kestrun::tools::Split_Command("  /bin/check  --quick\t'a b'"),
              (std::vector<std::string>{"/bin/check", "--quick", "'a", "b'"}));
}

} // namespace
