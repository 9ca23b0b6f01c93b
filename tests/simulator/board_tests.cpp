// The board model and its state file, driven directly through
// kestrun_sim/simulated_board.h with a clock the tests move by hand.
#include "kestrun_sim/simulated_board.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace kestrun::sim;

namespace {

constexpr std::int64_t S = 1'000'000'000;

class HandClock : public Clock {
public:
    Time Now() const override { return t; }
    void Advance(double seconds)
    {
        const auto ns = static_cast<std::int64_t>(seconds * static_cast<double>(S));
        t.monotonicNs += ns;
        t.realtimeNs += ns;
    }
    Time t{5000 * S, 1'765'000'000 * S};
};

// Tells through a pipe that it was asked the time, inside the board's lock,
// then never answers.
class StuckClock : public Clock {
public:
    explicit StuckClock(int fd) : fd_(fd) {}
    Time Now() const override
    {
        [[maybe_unused]] auto written = ::write(fd_, "x", 1);
        while (true)
            pause();
    }

private:
    int fd_;
};

// Dies the moment a board asks it the time: inside the board's lock.
class DyingClock : public Clock {
public:
    Time Now() const override { _exit(0); }
};

// Stops its process the first time a board asks it the time, inside the
// board's lock; tells the time once continued.
class StoppingClock : public Clock {
public:
    Time Now() const override
    {
        if (!stopped_) {
            stopped_ = true;
            raise(SIGSTOP);
        }
        return System_Clock().Now();
    }

private:
    mutable bool stopped_ = false;
};

// Where the state file keeps what the tests below reach into: the board's
// lock word, the watchdog count's start time and the injected faults (init 0
// or 1; read and write 0 none, 1 every port, 2 one port).
constexpr std::size_t LOCK_WORD_AT = 128, WDT_AT = 194, WDT_KICK_AT = 456;
constexpr std::size_t FAIL_INIT_AT = 480, FAIL_READ_AT = 481, FAIL_WRITE_AT = 482;

template <typename T> void Poke(const fs::path &path, std::size_t at, T value)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(reinterpret_cast<const char *>(&value), sizeof value);
}

double Seconds_Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Spit(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/kestrun-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = (dir / "board.state").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    std::string path;
};

class BoardTest : public TempDir {
protected:
    void SetUp() override
    {
        TempDir::SetUp();
        board = Board::Open(path, clock);
    }
    void TearDown() override
    {
        board.reset();
        TempDir::TearDown();
    }
    std::uint8_t Read(std::uint16_t port)
    {
        std::uint32_t value = 0xDEAD;
        EXPECT_EQ(board->Get_Port(port, &value, 1), 1u) << "read of " << port;
        return static_cast<std::uint8_t>(value);
    }
    void Write(std::uint16_t port, std::uint8_t value) { EXPECT_EQ(board->Set_Port(port, value, 1), 1u); }
    Registers Regs() { return board->Read_Status().registers; }

    HandClock clock;
    std::unique_ptr<Board> board;
};

// ---- Registers ---------------------------------------------------------------

struct RegisterCase {
    const char *what;
    bool inputsHigh; // GPI1-4 high and ignition on, else all low / off
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::uint16_t readPort;
    std::uint8_t expected;
};

TEST_F(BoardTest, RegistersLatchOutputsAndKeepInputsAsDrivenFromOutside)
{
    const RegisterCase cases[] = {
        {"outputs latch, inputs stay high", true, {{PORT_GPIO, 0x05}}, PORT_GPIO, 0xF5},
        {"a write cannot clear the inputs", true, {{PORT_GPIO, 0x00}}, PORT_GPIO, 0xF0},
        {"a write cannot set the inputs", false, {{PORT_GPIO, 0xFF}}, PORT_GPIO, 0x0F},
        {"ignition stays on, other bits latch", true, {{PORT_LED_STATUS, 0xFB}}, PORT_LED_STATUS, 0xFF},
        {"ignition stays off", false, {{PORT_LED_STATUS, 0x06}}, PORT_LED_STATUS, 0x02},
        {"watchdog register latches all bits", false, {{PORT_WDT, 0xA5}}, PORT_WDT, 0xA5},
        {"bank byte written through the index",
         false,
         {{PORT_CFG_INDEX, 0xE6}, {PORT_CFG_DATA, 0x03}},
         PORT_CFG_DATA,
         0x03},
        {"another index selects another byte",
         false,
         {{PORT_CFG_INDEX, 0xE6}, {PORT_CFG_DATA, 0x03}, {PORT_CFG_INDEX, 0xE7}},
         PORT_CFG_DATA,
         0x00},
        {"the index register reads back", false, {{PORT_CFG_INDEX, 0x5A}}, PORT_CFG_INDEX, 0x5A},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        board->Reset();
        board->Set_Inputs({{Input::Gpi1, c.inputsHigh},
                           {Input::Gpi2, c.inputsHigh},
                           {Input::Gpi3, c.inputsHigh},
                           {Input::Gpi4, c.inputsHigh},
                           {Input::Ignition, c.inputsHigh}});
        for (auto [port, value] : c.writes)
            Write(port, value);
        EXPECT_EQ(Read(c.readPort), c.expected);
    }
}

TEST_F(BoardTest, AccessesTheBoardDoesNotDecodeFailAndChangeNothing)
{
    std::uint32_t value = 0;
    const Registers before = Regs();
    EXPECT_EQ(board->Get_Port(0x80, &value, 1), 0u); // a port the board does not decode
    EXPECT_EQ(board->Set_Port(0xEE1, 0xFF, 1), 0u);
    EXPECT_EQ(board->Get_Port(PORT_GPIO, &value, 2), 0u); // registers are one byte wide
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x0F0F, 4), 0u);
    EXPECT_EQ(board->Get_Port(PORT_GPIO, nullptr, 1), 0u);
    const Registers after = Regs();
    EXPECT_EQ(after.gpio, before.gpio);
    EXPECT_EQ(after.ledStatus, before.ledStatus);
    const auto entries = board->Trace();
    ASSERT_EQ(entries.size(), 5u);
    for (const auto &e : entries)
        EXPECT_EQ(e.result, 0u);
}

TEST_F(BoardTest, ReadFillsTheWholeValueWithTheByte)
{
    std::uint32_t value = 0xFFFFFFFF;
    Write(PORT_GPIO, 0x03);
    ASSERT_EQ(board->Get_Port(PORT_GPIO, &value, 1), 1u);
    EXPECT_EQ(value, 0x03u);
}

// ---- Watchdog -----------------------------------------------------------------

TEST_F(BoardTest, WatchdogResetsTheBoardOnlyWhenNotReadInTime)
{
    board->Set_Inputs({{Input::Gpi3, true}});
    Write(PORT_GPIO, 0x0A);
    Write(PORT_LED_STATUS, 0x02);
    Write(PORT_CFG_INDEX, CFG_REG_POWER_DELAY);
    Write(PORT_CFG_DATA, 0xA5);
    Write(PORT_WDT, WDT_ENABLE | 0); // 2^0 = 1 s
    const Time enabledAt = clock.t;

    clock.Advance(0.9);
    Read(PORT_WDT); // the board restarts the count on every read of 0xEE5
    clock.Advance(0.9);
    EXPECT_EQ(board->Read_Status().watchdog.resets, 0u);
    EXPECT_NEAR(*board->Read_Status().watchdog.secondsLeft, 0.1, 1e-9);

    clock.Advance(0.2);
    const Status s = board->Read_Status();
    EXPECT_EQ(s.watchdog.resets, 1u);
    EXPECT_FALSE(s.watchdog.enabled);
    EXPECT_EQ(s.registers.gpio, 0x40) << "outputs back to low, GPI3 still driven high";
    EXPECT_EQ(s.registers.ledStatus, IGNITION) << "LED mode back to its power-on value, ignition still on";
    EXPECT_EQ(s.registers.wdt, 0);
    EXPECT_EQ(s.registers.cfgIndex, 0);
    EXPECT_EQ(s.registers.bank[CFG_REG_POWER_DELAY], 0xA5) << "the bank is battery-backed CMOS";
    // The reset happened when the count ran out, 1 s after the last read.
    const std::int64_t expectedAt = enabledAt.realtimeNs + 1'900'000'000;
    EXPECT_EQ(s.watchdog.lastResetNs, expectedAt);
    const auto entries = board->Trace();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().entry, Entry::WatchdogReset);
    EXPECT_EQ(entries.back().timeNs, expectedAt);
    EXPECT_EQ(entries.back().value, WDT_ENABLE);

    clock.Advance(1000); // a disabled watchdog never fires
    EXPECT_EQ(board->Read_Status().watchdog.resets, 1u);
}

TEST_F(BoardTest, WatchdogCountNeedsASuccessfulReadAndFollowsTheCode)
{
    Write(PORT_WDT, WDT_ENABLE | 3); // 8 s
    EXPECT_EQ(board->Read_Status().watchdog.timeoutSeconds, 8u);
    clock.Advance(7);
    board->Fail(FaultKind::Read, PORT_WDT);
    std::uint32_t value = 0;
    EXPECT_EQ(board->Get_Port(PORT_WDT, &value, 1), 0u); // a failed read never reached the board
    board->Heal();
    clock.Advance(1);
    EXPECT_EQ(board->Read_Status().watchdog.resets, 1u);

    Write(PORT_WDT, WDT_ENABLE | 3);
    clock.Advance(3);
    Write(PORT_WDT, WDT_ENABLE | 1); // a shorter time-out counts from the same start
    clock.Advance(0.5);
    EXPECT_EQ(board->Read_Status().watchdog.resets, 2u);
}

// ---- Trace ---------------------------------------------------------------------

TEST_F(BoardTest, TraceKeepsTheNewestEntriesAndReportsWhatItDropped)
{
    const std::size_t extra = 10;
    for (std::size_t i = 0; i < Board::Trace_Capacity() + extra; ++i)
        Write(PORT_GPIO, static_cast<std::uint8_t>(i & 0x0F));
    std::uint64_t dropped = 0;
    auto entries = board->Trace(0, &dropped);
    ASSERT_EQ(entries.size(), Board::Trace_Capacity());
    EXPECT_EQ(dropped, extra);
    EXPECT_EQ(entries.front().seq, extra + 1);
    EXPECT_EQ(entries.back().seq, Board::Trace_Capacity() + extra);
    EXPECT_EQ(entries.back().entry, Entry::SetPortVal);
    EXPECT_EQ(entries.back().pid, static_cast<std::uint32_t>(getpid()));

    // A follower reads on from where it stopped.
    const std::uint64_t last = entries.back().seq;
    Read(PORT_GPIO);
    entries = board->Trace(last, &dropped);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq, last + 1);
    EXPECT_EQ(entries[0].entry, Entry::GetPortVal);
    EXPECT_EQ(dropped, 0u);

    // Clearing hides what was; numbering goes on.
    board->Clear_Trace();
    EXPECT_TRUE(board->Trace().empty());
    Read(PORT_GPIO);
    entries = board->Trace();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq, last + 2);

    // A reset restarts the numbering; a follower ahead of it starts over.
    board->Reset();
    Read(PORT_GPIO);
    entries = board->Trace(last + 2);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq, 1u);
}

// ---- Faults ------------------------------------------------------------------------

TEST_F(BoardTest, FaultsHitTheChosenEntryAndPortUntilHealed)
{
    std::uint32_t value = 0;
    board->Fail(FaultKind::Read, PORT_GPIO);
    EXPECT_EQ(board->Get_Port(PORT_GPIO, &value, 1), 0u);
    EXPECT_EQ(board->Get_Port(PORT_LED_STATUS, &value, 1), 1u);
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x01, 1), 1u);

    board->Fail(FaultKind::Write);
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x02, 1), 0u);
    EXPECT_EQ(board->Set_Port(PORT_CFG_INDEX, 0xE6, 1), 0u);
    EXPECT_EQ(Regs().gpio, 0x01) << "a failed write changes nothing";

    board->Fail(FaultKind::Init);
    EXPECT_EQ(board->Initialize(), 0u);
    const Faults f = board->Read_Status().faults;
    EXPECT_TRUE(f.init);
    EXPECT_EQ(f.read.port, std::optional<std::uint16_t>(PORT_GPIO));
    EXPECT_TRUE(f.write.active);
    EXPECT_FALSE(f.write.port);

    const std::string bytes = Slurp(path);
    EXPECT_EQ(bytes.at(FAIL_INIT_AT), 1);
    EXPECT_EQ(bytes.at(FAIL_READ_AT), 2) << "one port";
    EXPECT_EQ(bytes.at(FAIL_WRITE_AT), 1) << "every port";

    board->Heal();
    EXPECT_EQ(board->Initialize(), 1u);
    EXPECT_EQ(board->Get_Port(PORT_GPIO, &value, 1), 1u);
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x02, 1), 1u);
}

// ---- State file ----------------------------------------------------------------------

TEST_F(BoardTest, StateFileIsOwnerOnlyAndSharedByEveryOpener)
{
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto other = Board::Open(path, clock);
    Write(PORT_GPIO, 0x09);
    std::uint32_t value = 0;
    ASSERT_EQ(other->Get_Port(PORT_GPIO, &value, 1), 1u);
    EXPECT_EQ(value, 0x09u);
}

struct BadFile {
    const char *what;
    std::function<std::string(const std::string &good)> make;
    StateFileError::Problem problem;
    const char *says;
};

TEST_F(TempDir, BadStateFilesAreRefusedAndLeftAsTheyAre)
{
    using P = StateFileError::Problem;
    std::string good;
    {
        Board::Open(path);
        good = Slurp(path);
    }
    auto withU32 = [](std::string bytes, std::size_t at, std::uint32_t v) {
        bytes.replace(at, 4, reinterpret_cast<const char *>(&v), 4);
        return bytes;
    };
    auto withByte = [](std::string bytes, std::size_t at, char v) {
        bytes[at] = v;
        return bytes;
    };
    const BadFile cases[] = {
        {"not ours", [](const std::string &) { return std::string("#!/bin/sh\necho my precious script\n"); },
         P::NotOurs, "is not a kestrun-sim state file"},
        {"empty", [](const std::string &) { return std::string(); }, P::Truncated, "kestrun-sim reset"},
        {"truncated header", [](const std::string &g) { return g.substr(0, 12); }, P::Truncated, "truncated"},
        {"truncated board", [](const std::string &g) { return g.substr(0, g.size() / 2); }, P::Truncated, "truncated"},
        {"other version", [&](const std::string &g) { return withU32(g, 8, 7); }, P::OtherVersion, "version 7"},
        {"other layout", [&](const std::string &g) { return withU32(g, 16, 1234); }, P::OtherLayout,
         "built differently"},
        {"other ABI", [&](const std::string &g) { return withU32(g, 24, (4 << 8) | 4); }, P::OtherLayout, "32/64-bit"},
        // A fault of no defined mode would show as active while no access fails.
        {"undefined init fault", [&](const std::string &g) { return withByte(g, FAIL_INIT_AT, 2); }, P::OtherLayout,
         "undefined init fault setting (2)"},
        {"undefined read fault", [&](const std::string &g) { return withByte(g, FAIL_READ_AT, 3); }, P::OtherLayout,
         "undefined read fault setting (3)"},
        {"undefined write fault", [&](const std::string &g) { return withByte(g, FAIL_WRITE_AT, '\xff'); },
         P::OtherLayout, "undefined write fault setting (255)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.make(good);
        Spit(path, bytes);
        try {
            Board::Open(path);
            ADD_FAILURE() << "opened";
        } catch (const StateFileError &error) {
            EXPECT_EQ(error.Problem_Kind(), c.problem);
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
        EXPECT_EQ(Slurp(path), bytes) << "the file must be left as it was";

        // reset replaces a file of ours, never someone else's.
        if (c.problem == P::NotOurs) {
            EXPECT_THROW(Board::Recreate(path), StateFileError);
            EXPECT_EQ(Slurp(path), bytes);
        } else {
            EXPECT_EQ(Board::Recreate(path)->Read_Status().registers.ledStatus, IGNITION);
            EXPECT_NO_THROW(Board::Open(path));
        }
    }
    EXPECT_THROW(Board::Open(dir.string()), StateFileError) << "a folder is no state file";
}

// Whoever owns the state file can change the board under its programs at
// will: a file of another user is refused, naming its owner, unless it is
// root's. Each case opens the file in a child running as `as`.
TEST_F(TempDir, AStateFileOfAnotherUserIsUsedOnlyWhenItIsRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make files of another user and run a process as them";
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    Board::Open(path); // root's, 0600
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        uid_t as;
        const char *says; // nullptr: used
    };
    const Case cases[] = {
        {"another user's, opened by root", NOBODY, 0600, 0, "belongs to the user"},
        {"another user's that root may write, opened by root", NOBODY, 0666, 0, "belongs to the user"},
        {"root's, opened by another user it lets write", 0, 0666, NOBODY, nullptr},
        {"the user's own", NOBODY, 0600, NOBODY, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            if (c.as != 0 && (setgroups(0, nullptr) != 0 || setgid(c.as) != 0 || setuid(c.as) != 0))
                _exit(2);
            std::string said;
            try {
                Board::Open(path)->Set_Port(PORT_GPIO, 0x01, 1);
            } catch (const StateFileError &error) {
                said = error.what();
            }
            [[maybe_unused]] auto written = ::write(fds[1], said.data(), said.size());
            _exit(0);
        }
        close(fds[1]);
        std::string said;
        char buffer[512];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(got));
        close(fds[0]);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        if (c.says == nullptr) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
            EXPECT_NE(said.find(path), std::string::npos) << said;
            EXPECT_NE(said.find("nobody"), std::string::npos) << said;
        }
    }
}

TEST_F(TempDir, DefaultLocationIsAPrivateFolderOfTheUser)
{
    const char *saved[] = {std::getenv("KESTRUN_SIM_STATE"), std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR")};
    const std::string savedCopy[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
    unsetenv("KESTRUN_SIM_STATE");

    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(Resolve_State_Path(), (dir / "kestrun-sim/board.state").string());
    EXPECT_EQ(Resolve_State_Path(std::string("/x/explicit")), "/x/explicit");
    setenv("KESTRUN_SIM_STATE", "/x/from-env", 1);
    EXPECT_EQ(Resolve_State_Path(), "/x/from-env");
    unsetenv("KESTRUN_SIM_STATE");

    // Without a runtime folder: a private folder in the temporary folder,
    // refused when anybody else could have put it there or write into it.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir.c_str(), 1);
    const fs::path fallback = dir / ("kestrun-sim-" + std::to_string(geteuid()));
    EXPECT_EQ(Resolve_State_Path(), (fallback / "board.state").string());
    struct stat st {};
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    chmod(fallback.c_str(), 0777);
    EXPECT_THROW(Resolve_State_Path(), StateFileError);
    fs::remove(fallback);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", fallback);
    EXPECT_THROW(Resolve_State_Path(), StateFileError);

    auto restore = [](const char *name, const char *was, const std::string &copy) {
        was ? setenv(name, copy.c_str(), 1) : unsetenv(name);
    };
    restore("KESTRUN_SIM_STATE", saved[0], savedCopy[0]);
    restore("XDG_RUNTIME_DIR", saved[1], savedCopy[1]);
    restore("TMPDIR", saved[2], savedCopy[2]);
}

// ---- Sharing ----------------------------------------------------------------------------

// Each thread maps the file on its own, as a process would: the board's own
// lock is all that orders their accesses.
TEST_F(BoardTest, ConcurrentAccessesAreEachAtomicAndNoneIsLost)
{
    constexpr int THREADS = 4, ROUNDS = 20000;
    const std::uint16_t ports[THREADS] = {PORT_GPIO, PORT_LED_STATUS, PORT_WDT, PORT_CFG_INDEX};
    const std::uint8_t finals[THREADS] = {0x0C, 0x02, 0x35, 0xE7};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto own = Board::Open(path, clock);
            for (int i = 0; i < ROUNDS; ++i) {
                std::uint32_t value = 0;
                own->Set_Port(ports[t], static_cast<std::uint8_t>(i), 1);
                own->Get_Port(ports[t], &value, 1);
            }
            own->Set_Port(ports[t], finals[t], 1);
        });
    }
    for (auto &thread : threads)
        thread.join();
    const Registers r = Regs();
    EXPECT_EQ(r.gpio, finals[0]);
    EXPECT_EQ(r.ledStatus, finals[1] | IGNITION);
    EXPECT_EQ(r.wdt, finals[2]);
    EXPECT_EQ(r.cfgIndex, finals[3]);
    // Every access took one trace number: none was lost to another.
    const auto entries = board->Trace();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().seq, static_cast<std::uint64_t>(THREADS * (2 * ROUNDS + 1)));
    for (std::size_t i = 1; i < entries.size(); ++i)
        ASSERT_EQ(entries[i].seq, entries[i - 1].seq + 1);
}

// Openers that find no file at once must all end up on one complete board:
// none may see a half-made file or replace another's.
TEST_F(TempDir, OpenersStartingTogetherShareOneFreshBoard)
{
    constexpr int OPENERS = 8;
    std::vector<std::unique_ptr<Board>> boards(OPENERS);
    std::vector<std::string> errors(OPENERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < OPENERS; ++i) {
        threads.emplace_back([&, i] {
            try {
                boards[static_cast<std::size_t>(i)] = Board::Open(path);
            } catch (const std::exception &error) {
                errors[static_cast<std::size_t>(i)] = error.what();
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (const auto &error : errors)
        ASSERT_EQ(error, "");
    ASSERT_EQ(boards[0]->Set_Port(PORT_GPIO, 0x06, 1), 1u);
    for (auto &board : boards)
        EXPECT_EQ(board->Read_Status().registers.gpio, 0x06);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 1u) << "no private file may be left behind";
}

TEST_F(BoardTest, AProcessThatDiesHoldingTheLockDoesNotStopTheBoard)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DyingClock dying;
        auto own = Board::Open(path, dying);
        own->Set_Port(PORT_GPIO, 0x01, 1); // dies inside the lock
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child should have died inside the lock";
    Write(PORT_GPIO, 0x02);
    EXPECT_EQ(Read(PORT_GPIO), 0x02);
}

// A state file copied while a process held its lock, as one left on disk
// when the machine went down, is usable in the next run of the machine.
TEST_F(BoardTest, ALockLeftByAnEarlierRunOfTheMachineIsReset)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StuckClock stuck(fds[1]);
        auto own = Board::Open(path, stuck);
        own->Set_Port(PORT_GPIO, 0x01, 1);
        _exit(1);
    }
    char byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    std::string held = Slurp(path); // the lock word names the child
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);

    const std::size_t bootIdAt = 32;
    const std::string earlier = "00000000-0000-0000-0000-earlier-run";
    held.replace(bootIdAt, earlier.size(), earlier);
    const fs::path copy = dir / "left-behind.state";
    Spit(copy, held);
    chmod(copy.c_str(), 0600);

    // Should the lock not be reset, the access below would wait forever.
    alarm(20);
    auto board2 = Board::Open(copy.string(), clock);
    EXPECT_EQ(board2->Set_Port(PORT_GPIO, 0x02, 1), 1u);
    alarm(0);
    EXPECT_EQ(board2->Read_Status().registers.gpio, 0x02);
}

// ---- Nobody can wedge the board ----------------------------------------------------------

// Whatever the lock holds when nobody has the file open (a holder that died
// with the machine, another user's process named in a copied file, garbage)
// means nothing: the next opener sets it up afresh. A holder killed inside a
// step while others have the board open gives the lock back through the
// kernel, whoever it ran as.
TEST_F(BoardTest, ALockWithNoLiveHolderIsTakenOver)
{
    struct Case {
        const char *what;
        std::uint32_t word;
    };
    const Case cases[] = {
        {"a flipped byte of garbage", 0xFF00'0000u},
        {"all ones", 0xFFFF'FFFFu},
        {"a live process of another user, without this board (init)", 1u},
        {"this very thread, which holds nothing", static_cast<std::uint32_t>(gettid())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        board.reset();
        Poke(path, LOCK_WORD_AT, c.word);
        board = Board::Open(path, clock);
        Write(PORT_GPIO, 0x05);
        EXPECT_EQ(Read(PORT_GPIO), 0x05);
    }

    // The same for a user who may not look into the processes the lock
    // names (here init's).
    if (geteuid() == 0) {
        SCOPED_TRACE("as another user, a lock naming a process of root's");
        board.reset();
        const fs::path theirs = dir / "theirs";
        fs::create_directory(theirs);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        chmod(dir.c_str(), 0711);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(2);
                const std::string file = (theirs / "board.state").string();
                Board::Open(file).reset();
                Poke(file, LOCK_WORD_AT, 1u);
                _exit(Board::Open(file)->Set_Port(PORT_GPIO, 0x05, 1) == 1u ? 0 : 1);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s\n", error.what());
                _exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        board = Board::Open(path, clock);
    }

    SCOPED_TRACE("a holder killed inside a step");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoppingClock stopping;
        Board::Open(path, stopping)->Set_Port(PORT_GPIO, 0x01, 1); // stops inside the lock
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    Write(PORT_GPIO, 0x06);
    EXPECT_EQ(Read(PORT_GPIO), 0x06);
}

// A copy of a board while a process held its lock: the word names a live
// process, but one that has the original open, not the copy.
TEST_F(BoardTest, ACopyOfABoardInUseIsUsable)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StuckClock stuck(fds[1]);
        auto own = Board::Open(path, stuck);
        own->Set_Port(PORT_GPIO, 0x01, 1);
        _exit(1);
    }
    char byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    const fs::path copy = dir / "copy.state";
    Spit(copy, Slurp(path));
    chmod(copy.c_str(), 0600);
    auto onCopy = Board::Open(copy.string(), clock);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(onCopy->Set_Port(PORT_GPIO, 0x02, 1), 1u);
    EXPECT_LT(Seconds_Since(start), 0.5);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

// A process stopped inside a step: everybody else gets a failure within the
// bound that names it, reset still works (by replacing the file), and the
// stopped process, once continued, is told that its board is gone.
TEST_F(BoardTest, AStoppedHolderCannotWedgeTheBoard)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoppingClock stopping;
        auto own = Board::Open(path, stopping);
        try {
            own->Set_Port(PORT_GPIO, 0x01, 1); // stops inside the lock
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            own->Set_Port(PORT_GPIO, 0x08, 1);
        } catch (const StateFileError &error) {
            _exit(error.Problem_Kind() == StateFileError::Problem::Gone ? 0 : 3);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    auto start = std::chrono::steady_clock::now();
    try {
        Write(PORT_GPIO, 0x02);
        ADD_FAILURE() << "a step went ahead while a stopped process held the lock";
    } catch (const StateFileError &error) {
        EXPECT_EQ(error.Problem_Kind(), StateFileError::Problem::Busy);
        EXPECT_NE(std::string(error.what()).find("process " + std::to_string(child)), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("stopped"), std::string::npos) << error.what();
    }
    EXPECT_GE(Seconds_Since(start), 0.9);
    EXPECT_LT(Seconds_Since(start), 2.0);

    start = std::chrono::steady_clock::now();
    auto resetter = Board::Open(path);
    resetter->Reset();
    EXPECT_LT(Seconds_Since(start), 1.0);
    EXPECT_EQ(resetter->Set_Port(PORT_GPIO, 0x04, 1), 1u);
    EXPECT_EQ(Board::Open(path)->Read_Status().registers.gpio, 0x04) << "the path has the fresh board";

    kill(child, SIGCONT);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the continued process was not told";
}

// A state file that another user may write holds no lock of ours: the
// kernel holds the board's lock, so what is written into the file's lock
// word is never followed, and the lock still keeps the threads of one
// process and several processes apart, gives itself back when its holder
// dies, and names a stopped holder.
TEST_F(TempDir, ABoardOthersMayWriteIsLockedByTheKernel)
{
    Board::Open(path);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    auto board = Board::Open(path);
    Poke<std::uint64_t>(path, LOCK_WORD_AT, 0xDEADBEEFDEADBEEFull);

    // Threads of one process, each with its own opening and all on one.
    constexpr int THREADS = 4, ROUNDS = 5000;
    std::vector<std::thread> threads;
    auto shared = Board::Open(path);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            auto own = Board::Open(path);
            for (int i = 0; i < ROUNDS; ++i) {
                std::uint32_t value = 0;
                (t % 2 == 0 ? *own : *shared).Set_Port(PORT_GPIO, static_cast<std::uint8_t>(i), 1);
                (t % 2 == 0 ? *own : *shared).Get_Port(PORT_GPIO, &value, 1);
            }
        });
    for (auto &thread : threads)
        thread.join();
    const auto entries = board->Trace();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().seq, static_cast<std::uint64_t>(THREADS * 2 * ROUNDS));
    for (std::size_t i = 1; i < entries.size(); ++i)
        ASSERT_EQ(entries[i].seq, entries[i - 1].seq + 1);

    // A holder that dies; then one that stops, which is named.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DyingClock dying;
        Board::Open(path, dying)->Set_Port(PORT_GPIO, 0x01, 1);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child should have died inside the lock";
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x02, 1), 1u);

    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoppingClock stopping;
        Board::Open(path, stopping)->Set_Port(PORT_GPIO, 0x01, 1);
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    try {
        board->Set_Port(PORT_GPIO, 0x04, 1);
        ADD_FAILURE() << "a step went ahead while a stopped process held the lock";
    } catch (const StateFileError &error) {
        EXPECT_EQ(error.Problem_Kind(), StateFileError::Problem::Busy);
        EXPECT_NE(std::string(error.what()).find("process " + std::to_string(child) + " ("), std::string::npos)
            << error.what();
    }
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(board->Set_Port(PORT_GPIO, 0x08, 1), 1u);
    EXPECT_EQ(board->Read_Status().registers.gpio & 0x0F, 0x08);
}

TEST_F(BoardTest, ABoardWhoseFileWasRemovedOrReplacedSaysSo)
{
    struct Case {
        const char *what;
        std::function<void()> lose;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(path); }},
        {"replaced", [&] { Board::Recreate(path); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto own = Board::Open(path);
        c.lose();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        try {
            own->Set_Port(PORT_GPIO, 0x01, 1);
            ADD_FAILURE() << "no word of the lost board";
        } catch (const StateFileError &error) {
            EXPECT_EQ(error.Problem_Kind(), StateFileError::Problem::Gone);
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
}

// The watchdog's start time comes from the file: no value of it may make the
// board's arithmetic overflow (the sanitizer build checks).
TEST_F(BoardTest, NoWatchdogStartTimeInTheFileOverflows)
{
    for (const std::int64_t kick : {INT64_MIN, INT64_MIN + 1, std::int64_t{-1}, INT64_MAX}) {
        SCOPED_TRACE(kick);
        board->Reset();
        Poke(path, WDT_AT, std::uint8_t{WDT_ENABLE | 7});
        Poke(path, WDT_KICK_AT, kick);
        const Status s = board->Read_Status();
        if (kick == INT64_MAX) { // in the future: the count starts now
            EXPECT_TRUE(s.watchdog.enabled);
            EXPECT_EQ(s.watchdog.resets, 0u);
        } else {
            EXPECT_FALSE(s.watchdog.enabled) << "long overdue: the board has reset";
            EXPECT_EQ(s.watchdog.resets, 1u);
        }
    }
}

} // namespace
