#include "run.h"

#include "kestrun_sim/simulated_board.h"
#include "output.h"
#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char **environ;

namespace fs = std::filesystem;

namespace kestrun::sim::tool {

using kestrun::core::Failure;

namespace {

// The simulator's driver module: beside kestrun-sim in the build tree
// (driver/), or in the installed library folder.
fs::path Find_Driver_Folder()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw Failure("cannot find where kestrun-sim lives: " + error.message());
    const fs::path here = self.parent_path();
    const fs::path candidates[] = {here / "driver", (here / KESTRUN_SIM_INSTALLED_DRIVER_DIR).lexically_normal()};
    for (const auto &folder : candidates)
        if (fs::exists(folder / "libWinIo32.so", error))
            return folder;
    throw Failure("cannot find the simulator driver libWinIo32.so (looked in " + candidates[0].string() + " and " +
                  candidates[1].string() + ")");
}

// The program file COMMAND names, found as execvp will find it; empty when it
// is not found (starting it then reports that).
std::string Find_Program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return "";
        folders.remove_prefix(colon + 1);
    }
}

// A set-user-ID or set-group-ID program, or one with file capabilities, runs
// in secure mode: the loader ignores LD_LIBRARY_PATH, and the library would
// load the real hardware driver instead of the simulator's.
void Refuse_Secure_Mode(const std::string &name)
{
    const std::string program = Find_Program(name);
    if (program.empty())
        return;
    struct stat st {};
    const bool setId = stat(program.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    const bool capabilities = getxattr(program.c_str(), "security.capability", nullptr, 0) > 0;
    if (setId || capabilities)
        throw Failure(program + " has " + (setId ? "a set-user/group-ID bit" : "file capabilities") +
                      ": it runs in secure mode, where LD_LIBRARY_PATH is ignored, and would use the real "
                      "hardware driver instead of the simulator; run a copy without them");
}

// The program's environment: ours, with the simulator's driver first in the
// library search path and the board's state file. (The board's lock is the
// driver's to name, beside the state file, however a program was started.)
std::vector<std::string> Run_Environment(const fs::path &driver, const fs::path &state)
{
    std::vector<std::string> environment;
    std::string libraryPath = driver.string();
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old)
        libraryPath += std::string(":") + old;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("LD_LIBRARY_PATH=") || text.starts_with("KESTRUN_SIM_STATE="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("LD_LIBRARY_PATH=" + libraryPath);
    environment.push_back("KESTRUN_SIM_STATE=" + state.string());
    return environment;
}

// The signals passed on to the program.
constexpr int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile pid_t child = -1;

// A signal somebody sent to kestrun-sim goes on to the program. One the
// terminal sent (Ctrl-C, Ctrl-\, a hang-up) reached the program already, as
// it went to the whole foreground process group: passing it on would deliver
// it twice.
void Forward_Signal(int signal, siginfo_t *info, void *)
{
    if (child > 0 && info->si_code != SI_KERNEL)
        kill(child, signal);
}

// In the new process, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Start_Program(char *const argv[], char *const envp[], const sigset_t &mask, pid_t parent,
                                int errorPipe)
{
    for (int signal : FORWARDED)
        ::signal(signal, SIG_DFL);
    // The program ends with kestrun-sim, whatever ends kestrun-sim (SIGKILL
    // too). kestrun-sim may have died before this took effect: then the
    // program is not started at all.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(128 + SIGKILL);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvpe(argv[0], argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = write(errorPipe, &error, sizeof error);
    _exit(127);
}

} // namespace

int Run_Command(const std::string &statePath, const std::vector<std::string> &command)
{
    const fs::path driver = Find_Driver_Folder();
    Refuse_Secure_Mode(command[0]);
    std::vector<std::string> environment = Run_Environment(driver, fs::absolute(statePath));

    std::vector<char *> envp, argv;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The exec's failure comes back through a pipe that a successful exec closes.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0)
        throw Failure(std::string("cannot start ") + command[0] + ": " + std::strerror(errno));

    // The forwarded signals wait until the program's id is known.
    sigset_t forwarded, mask;
    sigemptyset(&forwarded);
    for (int signal : FORWARDED)
        sigaddset(&forwarded, signal);
    sigprocmask(SIG_BLOCK, &forwarded, &mask);
    struct sigaction forward {};
    forward.sa_sigaction = Forward_Signal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (int signal : FORWARDED)
        sigaction(signal, &forward, nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(errorPipe[0]);
        Start_Program(argv.data(), envp.data(), mask, parent, errorPipe[1]);
    }
    const int forkError = errno;
    close(errorPipe[1]);
    if (pid < 0) {
        close(errorPipe[0]);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        throw Failure(std::string("cannot start ") + command[0] + ": " + std::strerror(forkError));
    }
    child = pid;
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    int execError = 0;
    ssize_t got;
    while ((got = read(errorPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {}
    close(errorPipe[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure(std::string("waiting for the command failed: ") + std::strerror(errno));
    }
    child = -1;
    if (got == sizeof execError) {
        kestrun::core::Print_Error("kestrun-sim", command[0] + ": " + std::strerror(execError));
        return execError == ENOENT ? 127 : 126;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

namespace {

// A private folder for a board of one run: in the user's runtime folder,
// else the temporary folder; mkdtemp makes it owner-only.
fs::path Make_Run_Folder()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = runtime && runtime[0] == '/' ? runtime : tmp && tmp[0] == '/' ? tmp : "/tmp";
    std::string name = base + "/kestrun-sim-run.XXXXXX";
    if (mkdtemp(name.data()) == nullptr)
        throw Failure("cannot make a folder for the board in " + base + ": " + std::strerror(errno));
    return name;
}

} // namespace

int Run_Fresh(const std::vector<std::string> &command, const std::optional<std::string> &keepTrace)
{
    // The trace's file is opened first: a run is not to be lost to a file
    // that cannot be written.
    std::ofstream traceFile;
    if (keepTrace) {
        traceFile.open(*keepTrace, std::ios::out | std::ios::trunc);
        if (!traceFile)
            throw Failure("cannot write the trace to " + *keepTrace + ": " + std::strerror(errno));
    }
    const fs::path folder = Make_Run_Folder();
    struct Remove {
        fs::path folder;
        ~Remove()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{folder};

    const std::string state = (folder / "board.state").string();
    auto board = Board::Open(state);
    const int status = Run_Command(state, command);
    if (keepTrace) {
        std::uint64_t dropped = 0;
        for (const TraceEntry &entry : board->Trace(0, &dropped))
            traceFile << Trace_Json(entry).dump() << '\n';
        if (dropped != 0)
            kestrun::core::Print_Error("kestrun-sim", "the trace kept only the newest " +
                                                          std::to_string(Board::Trace_Capacity()) + " entries");
        if (!traceFile.flush()) {
            kestrun::core::Print_Error("kestrun-sim", "cannot write the trace to " + *keepTrace);
            return status != 0 ? status : kestrun::core::EXIT_FAILED;
        }
    }
    return status;
}

} // namespace kestrun::sim::tool
