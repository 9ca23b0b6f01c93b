// kestrun-sim: runs programs against the simulated Kestrun board, shows the
// board and drives its inputs, injects driver faults and reads the trace.
#include "kestrun_sim/board.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using namespace kestrun::sim;
using json = nlohmann::ordered_json;

namespace {

constexpr const char *PROG = "kestrun-sim";

// Exit status: success, failure, usage error.
constexpr int EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2;

// A bad argument found after parsing; exits 2 like a parse error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure to report; exits 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const std::map<std::string, std::string> USAGES = {
    {PROG, "kestrun-sim [OPTIONS] COMMAND [ARGS...]"},
    {"run", "kestrun-sim run [--state FILE] [--] COMMAND [ARGS...]"},
    {"status", "kestrun-sim status [--state FILE] [--json]"},
    {"set", "kestrun-sim set [--state FILE] NAME=VALUE..."},
    {"fail", "kestrun-sim fail [--state FILE] init|read|write [--port P]"},
    {"heal", "kestrun-sim heal [--state FILE]"},
    {"trace", "kestrun-sim trace [--state FILE] [--json] [--clear] [--follow]"},
    {"reset", "kestrun-sim reset [--state FILE]"},
};

class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *app, std::string) const override
    {
        auto found = USAGES.find(app->get_name());
        return "Usage: " + (found != USAGES.end() ? found->second : app->get_name()) + "\n";
    }
};

// ---- Formatting -------------------------------------------------------------------

std::string hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

std::string isoTime(std::int64_t unixNs, int decimals)
{
    const std::time_t seconds = static_cast<std::time_t>(unixNs / 1'000'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string result = text;
    if (decimals > 0) {
        long long fraction = unixNs % 1'000'000'000;
        for (int i = decimals; i < 9; ++i)
            fraction /= 10;
        std::string digits = std::to_string(fraction < 0 ? -fraction : fraction);
        result += "." + std::string(static_cast<std::size_t>(decimals) - std::min(digits.size(), std::size_t(decimals)), '0') + digits;
    }
    return result + "Z";
}

const char *level(std::uint8_t reg, std::uint8_t bit) { return (reg & bit) != 0 ? "high" : "low"; }
const char *onOff(std::uint8_t reg, std::uint8_t bit) { return (reg & bit) != 0 ? "on" : "off"; }

// The two configuration bank registers, and the delay codes in the second.
struct BankFields {
    std::uint8_t wireless;
    std::uint8_t delay;
    unsigned onCode;
    unsigned offCode;
};

BankFields bankFields(const Registers &r)
{
    const std::uint8_t delay = r.bank[CFG_REG_POWER_DELAY];
    return {r.bank[CFG_REG_WIRELESS], delay, static_cast<unsigned>((delay & POWER_ON_CODE) >> 3),
            static_cast<unsigned>(delay & POWER_OFF_CODE)};
}

json faultJson(const PortFault &fault)
{
    json f = {{"active", fault.active}, {"port", nullptr}};
    if (fault.port)
        f["port"] = *fault.port;
    return f;
}

json statusJson(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto [wireless, delay, onCode, offCode] = bankFields(r);
    json j;
    j["state_file"] = path;
    j["raw"] = {{"led_status", r.ledStatus}, {"gpio", r.gpio},     {"wdt", r.wdt},
                {"cfg_index", r.cfgIndex},   {"wireless", wireless}, {"power_delay", delay}};
    j["outputs"] = {{"gpo1", level(r.gpio, 0x01)}, {"gpo2", level(r.gpio, 0x02)},
                    {"gpo3", level(r.gpio, 0x04)}, {"gpo4", level(r.gpio, 0x08)}};
    j["inputs"] = {{"gpi1", level(r.gpio, 0x10)}, {"gpi2", level(r.gpio, 0x20)}, {"gpi3", level(r.gpio, 0x40)},
                   {"gpi4", level(r.gpio, 0x80)}, {"ignition", onOff(r.ledStatus, IGNITION)}};
    j["led_mode"] = ledModeLabel((r.ledStatus & LED_MODE) != 0);
    const auto &w = s.watchdog;
    j["watchdog"] = {{"enabled", w.enabled},
                     {"code", w.code},
                     {"timeout", watchdogTimeoutLabel(w.code)},
                     {"timeout_seconds", w.timeoutSeconds},
                     {"seconds_left", nullptr},
                     {"resets", w.resets},
                     {"last_reset", nullptr}};
    if (w.secondsLeft)
        j["watchdog"]["seconds_left"] = std::max(0.0, *w.secondsLeft);
    if (w.lastResetNs)
        j["watchdog"]["last_reset"] = isoTime(*w.lastResetNs, 3);
    j["wwan_power"] = onOff(wireless, WWAN_POWER);
    j["wlan_power"] = onOff(wireless, WLAN_POWER);
    j["power_on_delay"] = {{"enabled", (delay & POWER_ON_ENABLE) != 0}, {"code", onCode}, {"time", powerOnDelayLabel(onCode)}};
    j["power_off_delay"] = {{"enabled", (delay & POWER_OFF_ENABLE) != 0}, {"code", offCode}, {"time", powerOffDelayLabel(offCode)}};
    j["faults"] = {{"init", s.faults.init}, {"read", faultJson(s.faults.read)}, {"write", faultJson(s.faults.write)}};
    return j;
}

std::string faultText(const PortFault &fault)
{
    if (!fault.active)
        return "";
    return fault.port ? "port " + hex(*fault.port, 0) : "every port";
}

void printStatus(const std::string &path, const Status &s)
{
    const auto &r = s.registers;
    const auto [wireless, delay, onCode, offCode] = bankFields(r);
    const auto &w = s.watchdog;
    std::printf("state file       %s\n", path.c_str());
    std::printf("outputs          GPO1 %s, GPO2 %s, GPO3 %s, GPO4 %s\n", level(r.gpio, 0x01), level(r.gpio, 0x02),
                level(r.gpio, 0x04), level(r.gpio, 0x08));
    std::printf("inputs           GPI1 %s, GPI2 %s, GPI3 %s, GPI4 %s\n", level(r.gpio, 0x10), level(r.gpio, 0x20),
                level(r.gpio, 0x40), level(r.gpio, 0x80));
    std::printf("ignition         %s\n", onOff(r.ledStatus, IGNITION));
    std::printf("LED mode         %s\n", ledModeLabel((r.ledStatus & LED_MODE) != 0));
    std::string watchdog = std::string(w.enabled ? "enabled" : "disabled") + ", time-out " +
                           watchdogTimeoutLabel(w.code) + " (code " + std::to_string(w.code) + ")";
    if (w.secondsLeft) {
        char left[32];
        std::snprintf(left, sizeof left, ", %.1f sec left", std::max(0.0, *w.secondsLeft));
        watchdog += left;
    }
    std::printf("watchdog         %s\n", watchdog.c_str());
    std::printf("board resets     %llu%s\n", static_cast<unsigned long long>(w.resets),
                w.lastResetNs ? (", last at " + isoTime(*w.lastResetNs, 3)).c_str() : "");
    std::printf("3.5G (WWAN)      %s\n", onOff(wireless, WWAN_POWER));
    std::printf("WLAN             %s\n", onOff(wireless, WLAN_POWER));
    std::printf("power-on delay   %s, %s (code %u)\n", (delay & POWER_ON_ENABLE) ? "enabled" : "disabled",
                powerOnDelayLabel(onCode), onCode);
    std::printf("power-off delay  %s, %s (code %u)\n", (delay & POWER_OFF_ENABLE) ? "enabled" : "disabled",
                powerOffDelayLabel(offCode), offCode);
    std::string faults;
    if (s.faults.init)
        faults += "init";
    if (s.faults.read.active)
        faults += std::string(faults.empty() ? "" : ", ") + "read (" + faultText(s.faults.read) + ")";
    if (s.faults.write.active)
        faults += std::string(faults.empty() ? "" : ", ") + "write (" + faultText(s.faults.write) + ")";
    std::printf("injected faults  %s\n", faults.empty() ? "none" : faults.c_str());
    std::printf("raw              0xEE0=%s 0xEE4=%s 0xEE5=%s index=%s 0xE6=%s 0xE7=%s\n", hex(r.ledStatus, 2).c_str(),
                hex(r.gpio, 2).c_str(), hex(r.wdt, 2).c_str(), hex(r.cfgIndex, 2).c_str(), hex(wireless, 2).c_str(),
                hex(delay, 2).c_str());
}

json traceJson(const TraceEntry &e)
{
    return json{{"seq", e.seq},
                {"time", static_cast<double>(e.timeNs / 1000) / 1e6},
                {"pid", e.pid},
                {"entry", entryName(e.entry)},
                {"port", e.port},
                {"value", e.value},
                {"size", e.size},
                {"result", e.result}};
}

std::string traceText(const TraceEntry &e)
{
    std::string call;
    switch (e.entry) {
    case Entry::InitializeWinIo:
    case Entry::ShutdownWinIo:
        call = std::string(entryName(e.entry)) + "() = " + std::to_string(e.result);
        break;
    case Entry::GetPortVal:
        call = "GetPortVal(" + hex(e.port, 0) + ", size " + std::to_string(e.size) + ") = " + std::to_string(e.result);
        if (e.result == 1)
            call += ", read " + hex(e.value, 2);
        break;
    case Entry::SetPortVal:
        call = "SetPortVal(" + hex(e.port, 0) + ", " + hex(e.value, 2) + ", size " + std::to_string(e.size) +
               ") = " + std::to_string(e.result);
        break;
    case Entry::WatchdogReset:
        call = "watchdog time-out: board reset (0xEE5 was " + hex(e.value, 2) + ")";
        break;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-8llu %s %7u  %s", static_cast<unsigned long long>(e.seq),
                  isoTime(e.timeNs, 6).c_str(), e.pid, call.c_str());
    return line;
}

// ---- Arguments ----------------------------------------------------------------------

std::uint16_t parsePort(const std::string &text)
{
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(isHex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        throw UsageError("fail: port '" + text + "' is not a number (decimal or 0x hex)");
    const unsigned long value = std::stoul(digits.substr(0, 8), nullptr, isHex ? 16 : 10);
    if (digits.size() > 8 || value > 0xFFFF)
        throw UsageError("fail: port '" + text + "' is out of range (0 to 0xFFFF)");
    return static_cast<std::uint16_t>(value);
}

std::vector<InputLevel> parseInputs(const std::vector<std::string> &assignments)
{
    static const std::map<std::string, Input> names = {{"gpi1", Input::Gpi1}, {"gpi2", Input::Gpi2},
                                                       {"gpi3", Input::Gpi3}, {"gpi4", Input::Gpi4},
                                                       {"ignition", Input::Ignition}};
    std::vector<InputLevel> levels;
    for (const auto &assignment : assignments) {
        const auto equals = assignment.find('=');
        if (equals == std::string::npos)
            throw UsageError("set: '" + assignment + "' is not NAME=VALUE");
        const std::string name = assignment.substr(0, equals);
        const std::string value = assignment.substr(equals + 1);
        const auto input = names.find(name);
        if (input == names.end())
            throw UsageError("set: unknown input '" + name + "' (gpi1, gpi2, gpi3, gpi4, ignition)");
        const bool ignition = input->second == Input::Ignition;
        const std::string high = ignition ? "on" : "high", low = ignition ? "off" : "low";
        if (value == high || value == "1")
            levels.push_back({input->second, true});
        else if (value == low || value == "0")
            levels.push_back({input->second, false});
        else
            throw UsageError("set: " + name + " takes " + high + ", " + low + ", 1 or 0, not '" + value + "'");
    }
    return levels;
}

std::unique_ptr<Board> openBoard(const std::optional<std::string> &state)
{
    return Board::open(resolveStatePath(state));
}

// ---- run ----------------------------------------------------------------------------------

// The simulator's driver module: beside kestrun-sim in the build tree
// (driver/), or in the installed library folder.
fs::path findDriverFolder()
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

// The program file COMMAND names, found as posix_spawnp will find it; empty
// when it is not found (spawning then reports that).
std::string findProgram(const std::string &name)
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
void refuseSecureMode(const std::string &name)
{
    const std::string program = findProgram(name);
    if (program.empty())
        return;
    struct stat st{};
    const bool setId = stat(program.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
    const bool capabilities = getxattr(program.c_str(), "security.capability", nullptr, 0) > 0;
    if (setId || capabilities)
        throw Failure(program + " has " + (setId ? "a set-user/group-ID bit" : "file capabilities") +
                      ": it runs in secure mode, where LD_LIBRARY_PATH is ignored, and would use the real "
                      "hardware driver instead of the simulator; run a copy without them");
}

pid_t child = -1;

void forwardSignal(int sig)
{
    if (child > 0)
        kill(child, sig);
}

int runCommand(const std::string &statePath, const std::vector<std::string> &command)
{
    const fs::path driver = findDriverFolder();
    refuseSecureMode(command[0]);
    const fs::path state = fs::absolute(statePath);

    std::vector<std::string> environment;
    std::string libraryPath = driver.string();
    if (const char *old = std::getenv("LD_LIBRARY_PATH"); old && *old)
        libraryPath += std::string(":") + old;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("LD_LIBRARY_PATH=") || text.starts_with("KESTRUN_SIM_STATE=") || text.starts_with("KESTRUN_IO_LOCK="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("LD_LIBRARY_PATH=" + libraryPath);
    environment.push_back("KESTRUN_SIM_STATE=" + state.string());
    environment.push_back("KESTRUN_IO_LOCK=" + state.string() + ".lock"); // the board's own machine-wide lock

    std::vector<char *> envp, argv;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Like system(): Ctrl-C and Ctrl-\ go to the command, which decides;
    // termination requests sent to kestrun-sim are passed on to it.
    struct sigaction ignore{}, forward{}, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    forward.sa_handler = forwardSignal;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // No shell: the command and its arguments go to the program as given.
    const int spawnError = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawnError != 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        std::fprintf(stderr, "%s: %s: %s\n", PROG, command[0].c_str(), std::strerror(spawnError));
        return spawnError == ENOENT ? 127 : 126;
    }
    child = pid;
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure(std::string("waiting for the command failed: ") + std::strerror(errno));
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// ---- trace --follow ---------------------------------------------------------------------

volatile sig_atomic_t stopFollowing = 0;
void stopFollow(int) { stopFollowing = 1; }

void printTrace(Board &board, bool asJson, bool follow)
{
    std::uint64_t last = 0;
    struct sigaction stop{};
    stop.sa_handler = stopFollow;
    if (follow) {
        sigaction(SIGINT, &stop, nullptr);
        sigaction(SIGTERM, &stop, nullptr);
    }
    if (!asJson)
        std::printf("%-8s %-27s %7s  %s\n", "SEQ", "TIME (UTC)", "PID", "CALL");
    do {
        std::uint64_t dropped = 0;
        const auto entries = board.trace(last, &dropped);
        if (dropped != 0)
            std::fprintf(stderr, "%s: %llu trace entries were overwritten before they could be shown\n", PROG,
                         static_cast<unsigned long long>(dropped));
        for (const auto &entry : entries) {
            if (asJson)
                std::printf("%s\n", traceJson(entry).dump().c_str());
            else
                std::printf("%s\n", traceText(entry).c_str());
            last = entry.seq;
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw Failure("cannot write the trace");
        if (follow && !stopFollowing)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (follow && !stopFollowing);
}

// ---- reset -------------------------------------------------------------------------------

void resetBoard(const std::string &path)
{
    try {
        Board::open(path)->reset();
    } catch (const StateFileError &error) {
        // A state file of ours that this build cannot use is replaced; a file
        // that is not ours never is.
        using Problem = StateFileError::Problem;
        if (error.problem() == Problem::NotOurs || error.problem() == Problem::Io)
            throw;
        Board::recreate(path);
    }
}

// Where the run command's COMMAND starts in argv; 0 for no run command.
int findRunCommand(int argc, char **argv)
{
    auto isState = [](const std::string &arg) { return arg == "--state"; };
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isState(arg))
            ++i;
        else if (!arg.starts_with("-"))
            break;
    }
    if (i >= argc || std::string(argv[i]) != "run")
        return 0;
    for (++i; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isState(arg))
            ++i;
        else if (arg == "--")
            return i + 1;
        else if (arg.starts_with("-"))
            continue; // kestrun-sim's to judge: --help, --state=FILE, or a mistake
        else
            return i;
    }
    return argc;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Runs programs against the simulated Kestrun board, shows the board, drives its inputs and "
                 "injects driver faults.",
                 PROG};
    app.formatter(std::make_shared<Formatter>());
    app.set_version_flag("--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION);
    app.require_subcommand(1);
    app.footer("The state file is --state FILE, else $KESTRUN_SIM_STATE, else\n"
               "$XDG_RUNTIME_DIR/kestrun-sim/board.state; it is created with power-on values\n"
               "when missing. Exit status: 0 success, 1 failure, 2 usage error; run returns\n"
               "the command's status.");

    std::optional<std::string> state;
    std::vector<std::string> command;
    auto stateOption = [&](CLI::App *sub) {
        sub->add_option("--state", state, "the board's state file")->type_name("FILE");
    };
    stateOption(&app);

    auto *run = app.add_subcommand("run", "Run COMMAND with the simulator as its port-access driver");
    stateOption(run);

    auto *status = app.add_subcommand("status", "Show the board: every register decoded, and the raw bytes");
    stateOption(status);
    bool statusJsonFlag = false;
    status->add_flag("--json", statusJsonFlag, "print one JSON object");

    auto *set = app.add_subcommand("set", "Drive inputs: gpi1..gpi4=high|low|1|0, ignition=on|off|1|0");
    stateOption(set);
    std::vector<std::string> assignments;
    set->add_option("assignments", assignments, "inputs to drive")->required()->type_name("NAME=VALUE...");

    auto *fail = app.add_subcommand("fail", "Make InitializeWinIo, reads or writes fail until 'heal'");
    stateOption(fail);
    std::string failKind;
    std::optional<std::string> failPort;
    fail->add_option("what", failKind, "init, read or write")
        ->required()
        ->check(CLI::IsMember({"init", "read", "write"}))
        ->type_name("init|read|write");
    fail->add_option("--port", failPort, "only accesses of this port (decimal or 0x hex)")->type_name("P");

    auto *heal = app.add_subcommand("heal", "Stop every injected fault");
    stateOption(heal);

    auto *trace = app.add_subcommand("trace", "Show every driver call the board has seen");
    stateOption(trace);
    bool traceJsonFlag = false, traceClear = false, traceFollow = false;
    trace->add_flag("--json", traceJsonFlag, "one JSON object per line");
    trace->add_flag("--clear", traceClear, "empty the trace (prints nothing)");
    trace->add_flag("--follow", traceFollow, "keep showing new calls until interrupted");

    auto *reset = app.add_subcommand("reset", "Power-on values, default inputs, no faults, empty trace");
    stateOption(reset);

    // COMMAND and everything after it belong to the command: only what comes
    // before it is parsed here.
    const int commandStart = findRunCommand(argc, argv);
    int ownArgs = argc;
    if (commandStart > 0) {
        for (int i = commandStart; i < argc; ++i)
            command.emplace_back(argv[i]);
        ownArgs = commandStart;
        if (std::string_view(argv[commandStart - 1]) == "--")
            --ownArgs; // the separator is not an argument
    }
    try {
        app.parse(ownArgs, argv);
        if (run->parsed() && command.empty())
            throw UsageError("run: no COMMAND given");
        if (fail->parsed() && failKind == "init" && failPort)
            throw UsageError("fail: --port applies to read and write only");
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string message = e.what();
        if (app.get_subcommands().empty()) {
            // Name the word taken for a command rather than miss a command.
            for (int i = 1; i < argc; ++i) {
                const std::string arg = argv[i];
                if (arg == "--state") {
                    ++i;
                } else if (!arg.starts_with("-")) {
                    message = "unknown command '" + arg + "'";
                    break;
                }
            }
        }
        std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", PROG, message.c_str(), PROG);
        return EXIT_USAGE;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", PROG, e.what(), PROG);
        return EXIT_USAGE;
    }

    try {
        if (run->parsed()) {
            const std::string path = resolveStatePath(state);
            openBoard(path); // make or check the board before the command relies on it
            return runCommand(path, command);
        }
        if (set->parsed()) {
            const auto levels = parseInputs(assignments);
            openBoard(state)->setInputs(levels);
        } else if (fail->parsed()) {
            const FaultKind kind = failKind == "init" ? FaultKind::Init : failKind == "read" ? FaultKind::Read : FaultKind::Write;
            const std::optional<std::uint16_t> port = failPort ? std::optional(parsePort(*failPort)) : std::nullopt;
            openBoard(state)->fail(kind, port);
        } else if (heal->parsed()) {
            openBoard(state)->heal();
        } else if (reset->parsed()) {
            resetBoard(resolveStatePath(state));
        } else if (status->parsed()) {
            auto board = openBoard(state);
            const Status s = board->status();
            if (statusJsonFlag)
                std::printf("%s\n", statusJson(board->path(), s).dump(2).c_str());
            else
                printStatus(board->path(), s);
        } else if (trace->parsed()) {
            auto board = openBoard(state);
            if (traceClear)
                board->clearTrace();
            if (!traceClear || traceFollow)
                printTrace(*board, traceJsonFlag, traceFollow);
        }
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", PROG, e.what(), PROG);
        return EXIT_USAGE;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", PROG, e.what());
        return EXIT_FAILED;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write the output\n", PROG);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
