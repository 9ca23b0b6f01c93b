// The board I/O library on the simulated board, through the simulator's
// driver module (the test runner puts its folder in LD_LIBRARY_PATH). The
// library's own exhaustive tests run on the recording test driver; these
// check that library and board agree on what the registers mean.
#include "Kestrun_IO.h"
#include "kestrun_sim/simulated_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;
using namespace kestrun::sim;

namespace {

// Runs a program with this process's environment, and `extra` (NAME=value)
// in place of what it has of the same names.
pid_t Spawn(std::vector<std::string> args, int out = -1, const std::vector<std::string> &extra = {})
{
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env(extra);
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        if (std::none_of(extra.begin(), extra.end(),
                         [&](const std::string &e) { return e.starts_with(name) && e[name.size()] == '='; }))
            env.emplace_back(*entry);
    }
    std::vector<char *> envp;
    for (auto &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

double Seconds_Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class OnSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        Library_Release();
        char name[] = "/tmp/kestrun-sim-lib-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = (dir / "board.state").string();
        setenv("KESTRUN_SIM_STATE", path.c_str(), 1);
        board = Board::Open(path);
    }
    void TearDown() override
    {
        Library_Release();
        board.reset();
        fs::remove_all(dir);
    }
    Registers Regs() { return board->Read_Status().registers; }

    // Two processes on one register, or on the two bank registers behind the
    // one index register, each with its environment on top of this one's:
    // each checks the board before each of its changes (sim_hammer).
    struct Pair {
        const char *first, *second;
        std::string rounds;
    };
    std::vector<pid_t> Start_Pair(const Pair &pair, const std::vector<std::string> &firstsEnvironment,
                                  const std::vector<std::string> &secondsEnvironment, int out)
    {
        return {Spawn({SIM_HAMMER, pair.first, pair.rounds}, out, firstsEnvironment),
                Spawn({SIM_HAMMER, pair.second, pair.rounds}, out, secondsEnvironment)};
    }
    // Waits for the hammers, which must all end well, and checks their
    // reports in `out`.
    void Expect_Nothing_Lost(const std::vector<pid_t> &hammers, const fs::path &out, const std::string &rounds)
    {
        for (const pid_t pid : hammers) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "a change failed, or a hammer died (status " << status << ")";
        }
        std::ifstream in(out);
        std::string line;
        std::size_t reports = 0;
        while (std::getline(in, line)) {
            ++reports;
            EXPECT_TRUE(line.ends_with("changes=" + rounds + " lost=0 foreign=0")) << line;
        }
        EXPECT_EQ(reports, hammers.size());
    }
    int Open_Out(const fs::path &out)
    {
        return open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }

    fs::path dir;
    std::string path;
    std::unique_ptr<Board> board;
};

TEST_F(OnSimulator, OutputsAndLedModeLatchAndInputsComeFromOutside)
{
    board->Set_Inputs({{Input::Gpi2, true}, {Input::Gpi4, true}, {Input::Ignition, false}});
    EXPECT_EQ(GPIO_SetGPO_1(1), 1);
    EXPECT_EQ(GPIO_SetGPO_4(1), 1);
    EXPECT_EQ(GPIO_SetGPO_1(0), 1);
    EXPECT_EQ(LED_Control_UMTS_LED(1), 1);
    EXPECT_EQ(Regs().gpio, 0xA8) << "GPO4 high, GPI2 and GPI4 still as driven";
    EXPECT_EQ(Regs().ledStatus, LED_MODE);
    EXPECT_EQ(GPIO_ReadGPI_1(), 0);
    EXPECT_EQ(GPIO_ReadGPI_2(), 1);
    EXPECT_EQ(GPIO_ReadGPI_3(), 0);
    EXPECT_EQ(GPIO_ReadGPI_4(), 1);
    EXPECT_EQ(LED_Control_GetIgnition(), 0);

    board->Set_Inputs({{Input::Ignition, true}, {Input::Gpi4, false}});
    EXPECT_EQ(LED_Control_GetIgnition(), 1);
    EXPECT_EQ(GPIO_ReadGPI_4(), 0);
    EXPECT_EQ(Regs().ledStatus, LED_MODE | IGNITION) << "the LED mode outlives the ignition change";
}

TEST_F(OnSimulator, ConfigurationBankHoldsPowerAndDelaySettings)
{
    EXPECT_EQ(Module_Wireless_LAN_Switch(1), 1);
    EXPECT_EQ(Power_On_Delay_Time(5), 1);
    EXPECT_EQ(Power_On_Delay(1), 1);
    EXPECT_EQ(Power_Off_Delay_Time(7), 1);
    EXPECT_EQ(Power_Off_Delay_Time(8), 0); // out of range: read, not written
    const Registers r = Regs();
    EXPECT_EQ(r.bank[CFG_REG_WIRELESS], WLAN_POWER);
    EXPECT_EQ(r.bank[CFG_REG_POWER_DELAY], POWER_ON_ENABLE | (5 << 3) | 7);
    EXPECT_EQ(r.cfgIndex, CFG_REG_POWER_DELAY);
    EXPECT_EQ(Module_Wireless_WAN_Switch(1), 1);
    EXPECT_EQ(Regs().bank[CFG_REG_WIRELESS], WLAN_POWER | WWAN_POWER);
}

TEST_F(OnSimulator, WatchdogCountRestartsWithClearTimer)
{
    EXPECT_EQ(WDT_Time_Setting(3), 1); // 8 s
    EXPECT_EQ(WDT_Switch(1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(*board->Read_Status().watchdog.secondsLeft, 7.5);
    EXPECT_EQ(WDT_Clear_Timer(), 1);
    EXPECT_GT(*board->Read_Status().watchdog.secondsLeft, 7.5);
    EXPECT_EQ(WDT_Switch(0), 1);
    EXPECT_FALSE(board->Read_Status().watchdog.secondsLeft);
    EXPECT_EQ(board->Read_Status().watchdog.resets, 0u);
}

TEST_F(OnSimulator, TraceShowsTheLibrarysDriverCalls)
{
    ASSERT_EQ(Library_Initial(), 1);
    board->Clear_Trace();
    EXPECT_EQ(GPIO_SetGPO_4(1), 1);
    Library_Release();
    const auto entries = board->Trace();
    ASSERT_EQ(entries.size(), 3u);
    const auto pid = static_cast<std::uint32_t>(getpid());
    EXPECT_EQ(entries[0].entry, Entry::GetPortVal);
    EXPECT_EQ(entries[0].port, PORT_GPIO);
    EXPECT_EQ(entries[1].entry, Entry::SetPortVal);
    EXPECT_EQ(entries[1].port, PORT_GPIO);
    EXPECT_EQ(entries[1].value, 0x08u);
    EXPECT_EQ(entries[2].entry, Entry::ShutdownWinIo);
    for (const auto &e : entries) {
        EXPECT_EQ(e.pid, pid);
        EXPECT_EQ(e.result, 1u);
    }
}

TEST_F(OnSimulator, InjectedFaultsReachTheLibraryAsFailures)
{
    board->Fail(FaultKind::Init);
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    board->Heal();
    EXPECT_EQ(Library_Initial(), 1);

    board->Fail(FaultKind::Read, PORT_GPIO);
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(LED_Control_GetIgnition(), 1) << "only 0xEE4 fails";
    board->Heal();

    board->Fail(FaultKind::Write);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(Regs().gpio & GPO_MASK, 0);
    board->Heal();
    EXPECT_EQ(GPIO_SetGPO_1(1), 1);
    EXPECT_EQ(Regs().gpio & GPO_MASK, 0x01);
}

TEST_F(OnSimulator, ABadStateFileMakesInitialisationFailAndIsLeftAlone)
{
    board.reset();
    const std::string foreign = "not a board, somebody's notes\n";
    std::ofstream(path, std::ios::trunc) << foreign;
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), foreign);
}

// The simulated board's reason for a failure reaches the program through the
// library, which says what kind of failure it was.
TEST_F(OnSimulator, TheLibrarysReasonForAFailureIsTheBoards)
{
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::function<int()> call;
        int code;
        const char *words; // the driver's, as the simulator words it
    };
    const Case cases[] = {
        {"a read fault",
         [this] {
             ASSERT_EQ(Library_Initial(), 1);
             board->Fail(FaultKind::Read, PORT_GPIO);
         },
         [] { return GPIO_ReadGPI_1() == -1 ? 0 : 1; }, KESTRUN_IO_PORT_FAILED,
         "a fault set by kestrun-sim fail, which kestrun-sim heal ends"},
        {"a state file replaced under the program",
         [this] {
             ASSERT_EQ(Library_Initial(), 1);
             fs::remove(path);
             board = Board::Open(path);
         },
         // The driver notices within a while, not at once.
         [] {
             const auto start = std::chrono::steady_clock::now();
             while (GPIO_ReadGPI_1() != -1)
                 if (Seconds_Since(start) > 10)
                     return 1;
             return 0;
         },
         KESTRUN_IO_PORT_FAILED, "was removed or replaced since this program opened it"},
        {"an init fault", [this] { board->Fail(FaultKind::Init); }, [] { return Library_Initial(); },
         KESTRUN_IO_DRIVER_REFUSED, "the simulated board's start is set to fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Library_Release();
        board->Reset();
        c.arrange();
        ASSERT_EQ(c.call(), 0) << "the call did not fail";
        EXPECT_EQ(Library_Last_Error(), c.code);
        EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr(c.words));
    }
}

// A program whose board was replaced under it (a reset that could not wait,
// or by hand) gets the board now at the path by releasing the library and
// starting it again.
TEST_F(OnSimulator, ARestartAfterTheBoardWasReplacedFindsTheNewBoard)
{
    ASSERT_EQ(Library_Initial(), 1);
    fs::remove(path);
    board = Board::Open(path);
    const auto start = std::chrono::steady_clock::now();
    while (GPIO_ReadGPI_1() != -1)
        ASSERT_LT(Seconds_Since(start), 10) << "the replaced board was never noticed";
    Library_Release();
    EXPECT_EQ(GPIO_SetGPO_2(1), 1);
    EXPECT_EQ(Regs().gpio & GPO_MASK, 0x02);
}

// The state call reads what the board holds, and leaves the watchdog's
// register alone unless asked: a read of it restarts the watchdog's count.
TEST_F(OnSimulator, StateCallReadsTheBoardAndTheWatchdogOnlyWhenAsked)
{
    board->Set_Inputs({{Input::Gpi2, true}, {Input::Gpi3, true}, {Input::Ignition, false}});
    using Setting = std::pair<int (*)(int), int>;
    for (const Setting &set : {Setting{GPIO_SetGPO_1, 1},
                               {GPIO_SetGPO_4, 1},
                               {LED_Control_UMTS_LED, 1},
                               {Module_Wireless_LAN_Switch, 1},
                               {Power_On_Delay_Time, 5},
                               {Power_On_Delay, 1},
                               {Power_Off_Delay_Time, 6},
                               {WDT_Time_Setting, 7},
                               {WDT_Switch, 1}})
        ASSERT_EQ(set.first(set.second), 1);

    struct Case {
        int flags;
        std::size_t watchdogReads;
    };
    for (const Case c : {Case{0, 0}, Case{BOARD_STATE_WATCHDOG, 1}}) {
        SCOPED_TRACE(c.flags);
        board->Clear_Trace();
        Board_State s{};
        s.size = sizeof s;
        ASSERT_EQ(Board_Read_State(&s, c.flags), 1);
        const auto trace = board->Trace();
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](const TraceEntry &e) { return e.port == PORT_WDT; }),
                  static_cast<std::ptrdiff_t>(c.watchdogReads));

        const Registers r = Regs();
        EXPECT_EQ(s.ledStatus, r.ledStatus);
        EXPECT_EQ(s.gpio, r.gpio);
        EXPECT_EQ(s.wireless, r.bank[CFG_REG_WIRELESS]);
        EXPECT_EQ(s.powerDelay, r.bank[CFG_REG_POWER_DELAY]);
        EXPECT_EQ(s.wdt, c.watchdogReads != 0 ? r.wdt : 0);
        EXPECT_THAT(s.gpo, ::testing::ElementsAre(1, 0, 0, 1));
        EXPECT_THAT(s.gpi, ::testing::ElementsAre(0, 1, 1, 0));
        EXPECT_EQ(s.ignition, 0);
        EXPECT_EQ(s.ledMode, 1);
        EXPECT_EQ(s.wwanPower, 0);
        EXPECT_EQ(s.wlanPower, 1);
        EXPECT_EQ(s.powerOnDelay, 1);
        EXPECT_EQ(s.powerOnDelayTime, 5);
        EXPECT_EQ(s.powerOffDelay, 0);
        EXPECT_EQ(s.powerOffDelayTime, 6);
        EXPECT_EQ(s.wdtEnabled, c.watchdogReads != 0 ? 1 : -1);
        EXPECT_EQ(s.wdtTime, c.watchdogReads != 0 ? 7 : -1);
    }
}

// Several processes drive one board through the library at once, each on a
// register of its own: every register must end as its owner left it, with
// every access counted.
TEST_F(OnSimulator, ProcessesOnOneBoardLoseNoAccess)
{
    constexpr int ROUNDS = 20000;
    struct Role {
        const char *name;
        int accessesPerRound;
    };
    const Role roles[] = {{"gpo", 8}, {"led", 2}, {"wdt", 2}, {"bank", 4}};
    board->Clear_Trace();
    std::vector<pid_t> children;
    const std::string rounds = std::to_string(ROUNDS);
    for (const auto &role : roles) {
        char *argv[] = {const_cast<char *>(SIM_HAMMER), const_cast<char *>(role.name),
                        const_cast<char *>(rounds.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, SIM_HAMMER, nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a hammer process failed";
    }
    const Registers r = Regs();
    EXPECT_EQ(r.gpio & GPO_MASK, 0x05);
    EXPECT_EQ(r.ledStatus & LED_MODE, 0); // last round (odd) switched it off
    EXPECT_EQ(r.wdt, (ROUNDS - 1) % 8);
    EXPECT_EQ((r.bank[CFG_REG_POWER_DELAY] & POWER_ON_CODE) >> 3, (ROUNDS - 1) % 8);
    EXPECT_EQ(r.cfgIndex, CFG_REG_POWER_DELAY);

    int expected = 0;
    for (const auto &role : roles)
        expected += ROUNDS * role.accessesPerRound + 2; // + InitializeWinIo and ShutdownWinIo
    std::uint64_t dropped = 0;
    const auto entries = board->Trace(0, &dropped);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.size() + dropped, static_cast<std::size_t>(expected));
    for (const auto &e : entries)
        EXPECT_EQ(e.result, 1u);
}

// Two processes on one register, or on the two bank registers behind the one
// index register: each operation's driver calls run whole under the board's
// lock, so no change is lost and no bank write lands in the other register.
// The lock is the board's, whatever the environment the programs were
// started with: one as `kestrun-sim run` starts it, one by hand with a lock
// of its own named. (Without that lock, bank writes go astray within some
// thousand changes; lost output changes are rarer, a few in 100,000 on a busy
// machine, hence the many rounds.)
TEST_F(OnSimulator, ProcessesSharingARegisterOrTheBankLoseNothing)
{
    for (const auto &pair : {Pair{"gpo1", "gpo2", "300000"}, Pair{"wwan", "offdelay", "100000"}}) {
        SCOPED_TRACE(std::string(pair.first) + " and " + pair.second);
        board->Reset();
        const fs::path out = dir / "hammer.out";
        const int fd = Open_Out(out);
        ASSERT_GE(fd, 0);
        const auto hammers = Start_Pair(pair, {"KESTRUN_IO_LOCK=" + path + ".lock"},
                                        {"KESTRUN_IO_LOCK=" + (dir / "by-hand.lock").string()}, fd);
        close(fd);
        Expect_Nothing_Lost(hammers, out, pair.rounds);
    }
}

// The board's lock is the state file's, not its name's: programs that reach
// one state file by a symlink and by a hard link in another folder take one
// lock.
TEST_F(OnSimulator, ProgramsReachingTheBoardByOtherPathsShareItsLock)
{
    const fs::path symlinked = dir / "link.state", hardLinked = dir / "elsewhere" / "hard.state";
    fs::create_symlink(path, symlinked);
    fs::create_directory(dir / "elsewhere");
    fs::create_hard_link(path, hardLinked);
    for (const auto &pair : {Pair{"gpo1", "gpo2", "100000"}, Pair{"wwan", "offdelay", "100000"}}) {
        SCOPED_TRACE(std::string(pair.first) + " and " + pair.second);
        board->Reset();
        const fs::path out = dir / "hammer.out";
        const int fd = Open_Out(out);
        ASSERT_GE(fd, 0);
        const auto hammers = Start_Pair(pair, {"KESTRUN_SIM_STATE=" + symlinked.string()},
                                        {"KESTRUN_SIM_STATE=" + hardLinked.string()}, fd);
        close(fd);
        Expect_Nothing_Lost(hammers, out, pair.rounds);
    }
}

// A member of the board's group may write the machine's lock file, and
// writes it full of random bytes, over and over, and cuts it short, while
// root's programs drive the board under that lock: nothing it writes is
// ever followed, so no program of root's crashes, fails a call or loses a
// change. (With a mutex in the file, glibc follows and writes through the
// holder's list pointers that the file holds.)
TEST_F(OnSimulator, AGroupMemberRewritingTheLockFileNeitherCrashesNorCorruptsRootsPrograms)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as another user";
    constexpr uid_t MEMBER = 65534;
    constexpr gid_t GROUP = 65534;
    // The machine's lock folder, as the packages make it: root's and the
    // group's, set-group-ID.
    const fs::path folder = dir / "run";
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), 0, GROUP), 0);
    ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
    const std::string lock = (folder / "lock").string();

    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const pid_t member = fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        close(stop[1]);
        if (setgroups(0, nullptr) != 0 || setgid(GROUP) != 0 || setuid(MEMBER) != 0)
            _exit(2);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        std::uint32_t random = static_cast<std::uint32_t>(getpid());
        const auto next = [&random] { return random = random * 1664525u + 1013904223u; };
        long writes = 0;
        char byte = 0;
        while (read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
            const int fd = open(lock.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                continue; // not made yet
            char bytes[256];
            for (char &b : bytes)
                b = static_cast<char>(next() >> 24);
            const auto at = static_cast<off_t>(next() % 128);
            if (next() % 8 == 0)
                writes += ftruncate(fd, static_cast<off_t>(next() % 64)) == 0;
            else
                writes += pwrite(fd, bytes, 1 + next() % sizeof bytes, at) > 0;
            close(fd);
        }
        _exit(writes > 100 ? 0 : 3);
    }
    close(stop[0]);

    const fs::path out = dir / "hammer.out";
    const int fd = Open_Out(out);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + std::string(DRIVER_WITHOUT_LOCK),
                                                  "KESTRUN_IO_LOCK=" + lock};
    std::vector<pid_t> hammers;
    for (const auto &pair : {Pair{"gpo1", "gpo2", "50000"}, Pair{"wwan", "offdelay", "50000"}})
        for (const pid_t pid : Start_Pair(pair, environment, environment, fd))
            hammers.push_back(pid);
    close(fd);
    Expect_Nothing_Lost(hammers, out, "50000");

    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(member, &status, 0), member);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the group member did not write the lock file";
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, GROUP);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A process that holds the board's lock and is stopped makes the others
// fail within the bound, touching no port; once it is killed, they go ahead.
TEST_F(OnSimulator, AStoppedHolderOfTheBoardsLockDelaysOthersByTheBoundOnly)
{
    ASSERT_EQ(Library_Initial(), 1);
    const pid_t holder = Spawn({LOCK_HOLDER, path, "--stop", "--board"});
    ASSERT_GT(holder, 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the holder did not get the lock";
    board->Clear_Trace();

    struct Case {
        const char *what;
        std::function<int()> call;
        int failure;
    };
    const Case cases[] = {
        {"a setting", [] { return GPIO_SetGPO_3(1); }, 0},
        {"a read", [] { return GPIO_ReadGPI_1(); }, -1},
        {"a bank setting", [] { return Power_On_Delay(1); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.failure);
        EXPECT_GE(Seconds_Since(start), 0.9);
        EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_LOCK_TIMEOUT);
    }
    EXPECT_TRUE(board->Trace().empty()) << "no port may be touched without the lock";

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(GPIO_SetGPO_3(1), 1) << Library_Last_Error_Text();
    EXPECT_EQ(Regs().gpio & GPO_MASK, 0x04);
}

} // namespace
