#include "programs.h"

#include <kestrun/fd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ; // NOLINT(readability-identifier-naming): the C library's own

namespace kestrun::tools {

using std::chrono::steady_clock;

namespace {

// Without a process descriptor to wait on (a kernel older than 5.3), the
// program's end is looked for this often.
constexpr core::Duration TICK = std::chrono::milliseconds(20);

std::array<Fd, 2> Make_Pipe()
{
    std::array<int, 2> fds{-1, -1};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        throw core::Failure(std::string("could not make a pipe: ") + std::strerror(errno));
    return {Fd(fds[0]), Fd(fds[1])};
}

std::string User_Name(uid_t user)
{
    if (const passwd *entry = getpwuid(user))
        return entry->pw_name;
    return "user " + std::to_string(user);
}

// Why a file or folder may be changed by someone other than root or
// `user`; "" when it may not.
std::string Untrusted(const struct stat &info, uid_t user)
{
    const std::string trusted = user == 0 ? "root" : "root and " + User_Name(user);
    if (info.st_uid != 0 && info.st_uid != user)
        return user == 0 ? "does not belong to root" : "belongs to neither root nor " + User_Name(user);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by others than " + trusted;
    return "";
}

bool Trusted_Owner(const struct stat &info, uid_t user) { return info.st_uid == 0 || info.st_uid == user; }

// `path` with its symbolic links resolved, once; a last part that does not
// exist (yet), or that is to be taken as it is (`keepLast`), stays as given.
std::optional<std::string> Resolved(const std::string &path, bool keepLast, std::string &why)
{
    if (path.empty() || path.back() == '/') {
        why = "not a file's path";
        return std::nullopt;
    }
    if (!keepLast)
        if (char *real = realpath(path.c_str(), nullptr)) {
            std::string resolved = real;
            free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own
            return resolved;
        }
    if (!keepLast && errno != ENOENT) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "." || name == "..") {
        why = "not a file's path";
        return std::nullopt;
    }
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
        why = folder + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string resolved = real;
    free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own
    return (resolved == "/" ? "" : resolved) + "/" + name;
}

// Walks the folders of the resolved `path` from / without following a link
// (one swapped in since it was resolved fails the walk), checking each.
// Returns the descriptor (O_PATH) of the file's own folder, or -1 with `why`.
// A folder that others may write is safe only with the sticky bit set and
// the next part on the way there already, and root's or `user`'s: nobody
// else can then replace it.
Fd Walk_Folders(const std::string &path, uid_t user, std::string &why, bool anyOwnerForLast = false)
{
    Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    std::size_t at = 1;
    for (;;) {
        struct stat info {};
        if (folder.Get() < 0 || fstat(folder.Get(), &info) != 0) {
            why = walked + ": " + std::strerror(errno);
            return Fd();
        }
        const std::size_t slash = path.find('/', at);
        const std::string next = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        const bool ownerCounts = !(anyOwnerForLast && slash == std::string::npos);
        if ((ownerCounts && !Trusted_Owner(info, user)) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            struct stat nextInfo {};
            const bool kept = (info.st_mode & S_ISVTX) != 0 && Trusted_Owner(info, user) && !next.empty() &&
                              fstatat(folder.Get(), next.c_str(), &nextInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                              Trusted_Owner(nextInfo, user);
            if (!kept) {
                why = "the folder " + walked + " " +
                      (ownerCounts ? Untrusted(info, user) : std::string("is writable by others than its owner"));
                return Fd();
            }
        }
        if (slash == std::string::npos)
            return folder;
        Fd inner(openat(folder.Get(), next.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walked += (walked == "/" ? "" : "/") + next;
        if (inner.Get() < 0) {
            why = walked + ": " + std::strerror(errno);
            return Fd();
        }
        folder = std::move(inner);
        at = slash + 1;
    }
}

// Reads /proc/PID/task/*/children: the processes this one started that
// still run (or wait to be reaped).
void Children_Of(pid_t pid, std::vector<pid_t> &into)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; children >> child;)
            into.push_back(child);
    }
    closedir(dir);
}

std::vector<pid_t> Descendants()
{
    std::vector<pid_t> all;
    Children_Of(getpid(), all);
    for (std::size_t i = 0; i < all.size(); ++i)
        Children_Of(all[i], all);
    return all;
}

// Kills and reaps every process below this one. As a child subreaper, this
// process inherits whatever a program started and left behind (a daemon
// that double-forked, a setsid), so once it has no child left there is
// nothing left of the program. kestrun-io starts nothing else of its own
// while a program runs. Returns how many there were.
std::size_t End_Descendants()
{
    std::set<pid_t> killed;
    for (;;) {
        for (const pid_t pid : Descendants()) {
            kill(pid, SIGKILL);
            killed.insert(pid);
        }
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
            return killed.size();
    }
}

int Open_Process_Fd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The child's side, between fork and the program: only calls that are safe
// after a fork. Never returns.
[[noreturn]] void Start_In_Child(int program, int input, int output, int report, char *const argv[])
{
    setpgid(0, 0);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &initial, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A script's interpreter opens the script as /dev/fd/N: the descriptor
    // must outlive the exec.
    fcntl(program, F_SETFD, 0);
    fexecve(program, argv, environ);
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

} // namespace

// ---- Program --------------------------------------------------------------

std::optional<Program> Program::Open(const std::string &path, uid_t user, std::string &why, bool noLink)
{
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return std::nullopt;
    }
    const std::optional<std::string> resolved = Resolved(path, noLink, why);
    if (!resolved)
        return std::nullopt;
    const Fd folder = Walk_Folders(*resolved, user, why);
    if (folder.Get() < 0)
        return std::nullopt;
    const std::string name = resolved->substr(resolved->rfind('/') + 1);
    Fd file(openat(folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (file.Get() < 0 || fstat(file.Get(), &info) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode))
        why = "is a symbolic link";
    else if (!S_ISREG(info.st_mode))
        why = "is not a regular file";
    else if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        why = "is not executable";
    else
        why = Untrusted(info, user);
    if (!why.empty())
        return std::nullopt;
    return Program(file.Release(), path);
}

Program::Program(Program &&other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Program &Program::operator=(Program &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Program::~Program()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string Unsafe_Folders(const std::string &path, uid_t user, bool itself, bool anyOwnerForLast)
{
    std::string why;
    if (itself) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return std::strerror(errno);
        const std::string resolved = real;
        free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own
        // The trailing slash walks into the folder and checks it as the
        // last one, with nothing in it that the sticky bit could keep.
        Walk_Folders(resolved == "/" ? resolved : resolved + "/", user, why);
    } else if (const std::optional<std::string> resolved = Resolved(path, false, why)) {
        Walk_Folders(*resolved, user, why, anyOwnerForLast);
    }
    return why;
}

// ---- Output ---------------------------------------------------------------

OutputLines::OutputLines(std::function<void(std::string_view)> output, std::size_t cap, std::size_t lineCap)
    : output_(std::move(output)), cap_(cap), lineCap_(lineCap)
{}

void OutputLines::Feed(std::string_view data)
{
    while (!data.empty()) {
        const std::size_t newline = data.find('\n');
        const std::string_view part = data.substr(0, newline);
        const std::size_t room = cut_ ? 0 : std::min(lineCap_ - line_.size(), cap_ - kept_ - line_.size());
        const std::size_t taken = std::min(part.size(), room);
        line_.append(part.substr(0, taken));
        leftOut_ += part.size() - taken;
        cut_ = cut_ || taken < part.size();
        if (newline == std::string_view::npos)
            return;
        End_Line();
        data.remove_prefix(newline + 1);
    }
}

void OutputLines::End_Line()
{
    // Past the cap, an empty line is no line either.
    if (!line_.empty() || kept_ < cap_) {
        kept_ += line_.size();
        if (output_)
            output_(line_);
    }
    line_.clear();
    cut_ = false;
}

void OutputLines::Finish()
{
    if (!line_.empty())
        End_Line();
}

// ---- Running ----------------------------------------------------------------

std::string ProgramEnd::Describe(core::Duration budget) const
{
    switch (how) {
    case How::Exited: return "exited with status " + std::to_string(status);
    case How::Killed: return std::string("was killed by signal ") + sigabbrev_np(status);
    case How::TimedOut: return "was killed after its time-out of " + core::Format_Duration(budget);
    case How::Cancelled: return "was stopped";
    case How::Stopped: return "was stopped by SIG" + std::string(sigabbrev_np(stopSignal));
    case How::NotRun: return "could not be run: " + error;
    }
    return "";
}

ProgramEnd Run_Program(const ProgramRun &run)
{
    ProgramEnd end;
    if (run.program == nullptr || run.program->Descriptor() < 0) {
        end.error = "no program";
        return end;
    }
    // A service's port I/O capability is for kestrun-io alone: the programs
    // it starts do not inherit it.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // What the program leaves behind comes to us, to be ended with it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    std::vector<std::string> words{run.program->Path()};
    words.insert(words.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Named, not bound: a lambda below reads the pipe.
    std::array<Fd, 2> out = Make_Pipe();
    std::array<Fd, 2> report = Make_Pipe();
    Fd &outRead = out[0], &outWrite = out[1];
    Fd &reportRead = report[0], &reportWrite = report[1];
    fcntl(outRead.Get(), F_SETFL, O_NONBLOCK);
    // Taken while it runs; our stop signals stay blocked throughout, so
    // that none arriving at any moment is lost.
    Fd signals;
    if (run.stop != nullptr)
        signals.Reset(signalfd(-1, &run.stop->Signals(), SFD_NONBLOCK | SFD_CLOEXEC));

    const pid_t pid = fork();
    if (pid < 0) {
        end.error = std::string("could not start a process: ") + std::strerror(errno);
        return end;
    }
    if (pid == 0)
        Start_In_Child(run.program->Descriptor(), input.Get(), outWrite.Get(), reportWrite.Get(), argv.data());
    setpgid(pid, pid); // as the child does: a kill of the group below must not miss it
    outWrite.Reset();
    reportWrite.Reset();

    int status = 0;
    auto reap = [&](int options) {
        for (;;) {
            const pid_t got = waitpid(pid, &status, options);
            if (got >= 0 || errno != EINTR)
                return got == pid;
        }
    };
    int error = 0;
    if (read(reportRead.Get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        reap(0);
        end.error = std::strerror(error);
        return end;
    }

    const Fd process(Open_Process_Fd(pid));
    OutputLines lines(run.output, run.outputCap);
    std::array<char, 65536> buffer{};
    auto readOutput = [&] {
        for (;;) {
            const ssize_t got = read(outRead.Get(), buffer.data(), buffer.size());
            if (got > 0)
                lines.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            else if (got == 0 || errno != EINTR)
                return got == 0; // true at its end: every writer has gone
        }
    };

    const auto start = steady_clock::now();
    auto nextCancelCheck = start + run.cancelEvery;
    constexpr auto NEVER = steady_clock::time_point::max();
    auto killAt = NEVER; // asked to go, killed if still there then
    std::optional<ProgramEnd::How> ending;
    auto askToGo = [&](ProgramEnd::How how, steady_clock::time_point now) {
        ending = how;
        kill(-pid, SIGTERM);
        killAt = now + run.grace;
    };
    try {
        bool exited = false;
        bool outputOpen = true;
        while (!exited) {
            auto now = steady_clock::now();
            if (!ending && now - start >= run.budget)
                askToGo(ProgramEnd::How::TimedOut, now);
            if (!ending && run.cancel && now >= nextCancelCheck) {
                nextCancelCheck = now + run.cancelEvery;
                if (run.cancel())
                    askToGo(ProgramEnd::How::Cancelled, steady_clock::now());
            }
            if (now >= killAt) {
                kill(-pid, SIGKILL);
                killAt = NEVER;
            }
            auto wake = ending ? killAt : start + run.budget;
            if (!ending && run.cancel)
                wake = std::min(wake, nextCancelCheck);
            if (process.Get() < 0)
                wake = std::min(wake, now + TICK);
            std::array<pollfd, 3> watched{
                {{outputOpen ? outRead.Get() : -1, POLLIN, 0}, {signals.Get(), POLLIN, 0}, {process.Get(), POLLIN, 0}}};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            const int timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
            if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR)
                throw core::Failure(std::string("could not wait for a program: ") + std::strerror(errno));
            if (outputOpen && watched[0].revents != 0)
                outputOpen = !readOutput();
            if (watched[1].revents != 0) {
                signalfd_siginfo info{};
                while (read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (end.stopSignal == 0)
                        end.stopSignal = static_cast<int>(info.ssi_signo);
                    if (!ending)
                        askToGo(ProgramEnd::How::Stopped, steady_clock::now());
                }
            }
            if (process.Get() < 0 || watched[2].revents != 0)
                exited = reap(process.Get() < 0 ? WNOHANG : 0);
        }
    } catch (...) {
        kill(-pid, SIGKILL);
        reap(0);
        End_Descendants();
        throw;
    }
    // What it left behind, in its group or escaped from it, goes with it;
    // then nobody holds the pipe any more.
    kill(-pid, SIGKILL);
    end.leftBehind = End_Descendants();
    readOutput();
    lines.Finish();
    end.outputLeftOut = lines.Left_Out();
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
