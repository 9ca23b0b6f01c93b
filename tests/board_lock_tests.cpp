// The board's lock itself (io_library/lock/board_lock.h): which kind a lock
// file gets, and the kernel's lock across fork().
#include "board_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

using namespace kestrun::board_lock;

namespace {

constexpr std::chrono::milliseconds SHORT{200};
constexpr std::chrono::seconds LONG{10};

class LockFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/kestrun-board-lock-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A lock file the library made, then given `mode`; opened afresh.
    std::unique_ptr<LockFile> Lock_With_Mode(mode_t mode, LockFile::Kind kind = LockFile::Kind::Library)
    {
        const std::string path = dir + "/lock";
        std::string why;
        if (!LockFile::Open(path, why) || chmod(path.c_str(), mode) != 0)
            return nullptr;
        auto lock = LockFile::Open(path, why, kind);
        EXPECT_NE(lock, nullptr) << why;
        return lock;
    }

    // Runs `body` in a child and gives its exit status.
    template <typename Body> int In_Child(Body body)
    {
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);
            _exit(body());
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir;
};

// The mutex only where no one but the owner can write the file: otherwise
// the file's contents could be turned against whoever holds the lock.
TEST_F(LockFolder, TheKernelHoldsTheLockWhereverAnotherUserMayWriteTheFile)
{
    struct Case {
        const char *what;
        mode_t mode;
        LockFile::Kind kind;
        bool byKernel;
    };
    const Case cases[] = {
        {"the owner's alone", 0600, LockFile::Kind::Library, false},
        {"the group may read it", 0640, LockFile::Kind::Library, false},
        {"the group may write it", 0660, LockFile::Kind::Library, true},
        {"a driver's file, the owner's alone", 0600, LockFile::Kind::Drivers, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto lock = Lock_With_Mode(c.mode, c.kind);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->By_Kernel(), c.byKernel);
    }
}

// Nothing in a file the kernel locks is read: garbage, or a file cut to
// nothing, makes no difference to its holders or to those who open it.
TEST_F(LockFolder, WhatAFileTheKernelLocksHoldsDoesNotMatter)
{
    auto lock = Lock_With_Mode(0660);
    ASSERT_NE(lock, nullptr);
    int error = 0;
    ASSERT_EQ(lock->Acquire(LONG, error), Outcome::Taken);
    for (const off_t size : {off_t{0}, off_t{3}, off_t{4096}}) {
        const int fd = open((dir + "/lock").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string garbage(static_cast<std::size_t>(size), '\xA5');
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
        close(fd);
        std::string why;
        const auto other = LockFile::Open(dir + "/lock", why);
        ASSERT_NE(other, nullptr) << why;
        EXPECT_EQ(other->Acquire(SHORT, error), Outcome::Busy);
    }
    lock->Release();
}

// A forked child takes the kernel's lock in its own name: it waits for its
// parent's hold, and its parent for its own.
TEST_F(LockFolder, AForkedChildAndItsParentExcludeEachOther)
{
    auto lock = Lock_With_Mode(0660);
    ASSERT_NE(lock, nullptr);
    int error = 0;
    ASSERT_EQ(lock->Acquire(LONG, error), Outcome::Taken);
    EXPECT_EQ(In_Child([&] { return lock->Acquire(SHORT, error) == Outcome::Busy ? 0 : 1; }), 0)
        << "the child took the lock its parent holds";
    lock->Release();

    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        const bool taken = lock->Acquire(LONG, error) == Outcome::Taken;
        (void)!write(ready[1], "x", 1);
        (void)!read(done[0], &byte, 1);
        _exit(taken ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(lock->Acquire(SHORT, error), Outcome::Busy) << "the parent took the lock its child holds";
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(lock->Acquire(LONG, error), Outcome::Taken) << "the child's hold ended with it";
    lock->Release();
    for (const int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// A process that forked a child which lives on, and then died holding the
// lock, keeps no one out: the child's copy of the file is its own.
TEST_F(LockFolder, ALockHolderThatDiedIsNotKeptAliveByItsChild)
{
    int childPid[2];
    ASSERT_EQ(pipe(childPid), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto lock = Lock_With_Mode(0660);
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            pause(); // lives on, never using the lock
            _exit(0);
        }
        (void)!write(childPid[1], &child, sizeof child);
        int error = 0;
        if (lock == nullptr || lock->Acquire(LONG, error) != Outcome::Taken)
            _exit(1);
        _exit(0); // dies holding it
    }
    pid_t child = 0;
    ASSERT_EQ(read(childPid[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string why;
    const auto lock = LockFile::Open(dir + "/lock", why);
    ASSERT_NE(lock, nullptr) << why;
    int error = 0;
    EXPECT_EQ(lock->Acquire(LONG, error), Outcome::Taken);
    lock->Release();
    kill(child, SIGKILL);
    close(childPid[0]);
    close(childPid[1]);
}

} // namespace
