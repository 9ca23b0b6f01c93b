#include "programs.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ; // NOLINT(readability-identifier-naming): the C library's own

namespace kestrun::tools {

using std::chrono::steady_clock;

namespace {

// How long the program may take to go once it was asked to (SIGTERM) on a
// cancel or a stop, before it is killed.
constexpr core::Duration GRACE = std::chrono::seconds(2);
constexpr core::Duration TICK = std::chrono::milliseconds(20);

class Pipe {
public:
    Pipe()
    {
        if (pipe2(fd_.data(), O_CLOEXEC) != 0)
            throw core::Failure(std::string("could not make a pipe: ") + std::strerror(errno));
        fcntl(fd_[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        for (int fd : fd_)
            if (fd >= 0)
                close(fd);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int Read_End() const { return fd_[0]; }
    int Write_End() const { return fd_[1]; }
    void Close_Write_End()
    {
        close(fd_[1]);
        fd_[1] = -1;
    }

private:
    std::array<int, 2> fd_{-1, -1};
};

// Hands on the complete lines that have come; the rest waits for more.
void Drain(int fd, std::string &pending, const std::function<void(std::string_view)> &output, bool last)
{
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        if (output)
            output(std::string_view(pending).substr(0, end));
    if (last && !pending.empty()) {
        if (output)
            output(pending);
        pending.clear();
    }
}

} // namespace

std::string ProgramEnd::Describe(core::Duration budget) const
{
    switch (how) {
    case How::Exited: return "exited with status " + std::to_string(status);
    case How::Killed: return std::string("was killed by signal ") + sigabbrev_np(status);
    case How::TimedOut: return "was killed after its time-out of " + core::Format_Duration(budget);
    case How::Cancelled: return "was stopped";
    case How::Stopped: return "was stopped by SIG" + std::string(sigabbrev_np(status));
    case How::NotRun: return "could not be run: " + error;
    }
    return "";
}

ProgramEnd Run_Program(const ProgramRun &run)
{
    ProgramEnd end;
    if (run.argv.empty() || run.argv[0].empty() || run.argv[0][0] != '/') {
        end.error = "not an absolute path: '" + (run.argv.empty() ? std::string() : run.argv[0]) + "'";
        return end;
    }
    // A service's port I/O capability is for kestrun-io alone: the programs
    // it starts do not inherit it.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    Pipe pipe;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe.Write_End(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe.Write_End(), STDERR_FILENO);
    // Our stop signals are blocked while we wait for them; the program gets
    // them as usual, and a group of its own, which a time-out kills whole.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char *> argv;
    for (const std::string &argument : run.argv)
        argv.push_back(const_cast<char *>(argument.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        end.error = std::strerror(failed);
        return end;
    }
    pipe.Close_Write_End();

    const auto start = steady_clock::now();
    auto nextCancelCheck = start + run.cancelEvery;
    std::optional<steady_clock::time_point> killAt; // asked to go, killed if still there then
    std::optional<ProgramEnd::How> ending;
    std::string pending;
    int status = 0;
    for (;;) {
        Drain(pipe.Read_End(), pending, run.output, false);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        const auto now = steady_clock::now();
        if (!ending && now - start >= run.budget) {
            ending = ProgramEnd::How::TimedOut;
            killAt = now;
        }
        if (!ending && run.cancel && now >= nextCancelCheck) {
            nextCancelCheck = now + run.cancelEvery;
            if (run.cancel()) {
                ending = ProgramEnd::How::Cancelled;
                kill(-pid, SIGTERM);
                killAt = now + GRACE;
            }
        }
        if (killAt && now >= *killAt) {
            kill(-pid, SIGKILL);
            killAt = now + std::chrono::hours(1);
        }
        const auto wake = now + TICK;
        if (run.stop != nullptr) {
            if (const int signal = run.stop->Sleep_Until(wake); signal != 0 && !ending) {
                ending = ProgramEnd::How::Stopped;
                end.status = signal;
                kill(-pid, SIGTERM);
                killAt = steady_clock::now() + GRACE;
            }
        } else {
            std::this_thread::sleep_until(wake);
        }
    }
    // What it left behind in its group goes with it.
    kill(-pid, SIGKILL);
    Drain(pipe.Read_End(), pending, run.output, true);
    if (ending) {
        end.how = *ending;
    } else if (WIFEXITED(status)) {
        end.how = ProgramEnd::How::Exited;
        end.status = WEXITSTATUS(status);
    } else {
        end.how = ProgramEnd::How::Killed;
        end.status = WTERMSIG(status);
    }
    return end;
}

std::vector<std::string> Split_Command(std::string_view command)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : command) {
        if (c == ' ' || c == '\t') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

} // namespace kestrun::tools
