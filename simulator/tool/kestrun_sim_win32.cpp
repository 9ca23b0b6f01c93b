// kestrun-sim.exe: the simulated board from the Windows command line, for
// trying a program without the board. A program finds the simulator's
// WinIo32.dll beside it; this tool drives the same board's inputs and shows
// its state, through the state file both name (--state, KESTRUN_SIM_STATE,
// else %LOCALAPPDATA%\kestrun-sim\board.state).
//
// Linux's kestrun-sim also starts programs, plays scripts, traces and
// injects faults; this one has its three everyday commands, in the same
// words.
#include "kestrun_sim/board_state.h"
#include "kestrun_sim/simulated_board.h"

#include <kestrun/board_state.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrun::sim;
namespace board = kestrun::board;

namespace {

// Status 2 marks a command line that was refused before the board was touched. Failures while
// working on the board end with 1, so a calling script can tell the two apart.
constexpr int EXIT_USAGE = 2;

constexpr const char *USAGE = "Usage: kestrun-sim [--state FILE] COMMAND [ARGS]...\n"
                              "Drive the simulated Kestrun board that programs with the simulator's\n"
                              "WinIo32.dll beside them use.\n"
                              "\n"
                              "Commands:\n"
                              "  set ITEM=VALUE...  drive inputs, all at once: gpi1..gpi4 high|low,\n"
                              "                     ignition on|off (each also 1|0, on|off, high|low)\n"
                              "  status             show every item of the board\n"
                              "  reset              a fresh board: power-on values, default inputs\n"
                              "\n"
                              "Options:\n"
                              "  --state FILE       the board's state file (default: KESTRUN_SIM_STATE,\n"
                              "                     else %LOCALAPPDATA%\\kestrun-sim\\board.state)\n"
                              "  -h, --help         display this help and exit\n"
                              "  -v, --version      display the version and exit\n";

// Hands back the exit status, so that main can report and leave in one return statement. The text
// goes to stderr, which keeps stdout for the help, the version and the status.
int Usage_Error(const std::string &message)
{
    std::fprintf(stderr, "kestrun-sim: %s\ntry 'kestrun-sim --help'\n", message.c_str());
    return EXIT_USAGE;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, and a plain char outside ASCII can be negative.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Splits at the first '=' and lower-cases both sides: "GPI1=High" becomes gpi1 and high, and so
// Input::Gpi1 with true. "gpi1=high=1" leaves the value "high=1", which matches nothing. An empty
// result covers a missing '=', an unknown item and an unknown value alike, so the caller's message
// has to fit all three.
std::optional<InputLevel> Parse_Level(const std::string &assignment)
{
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos)
        return std::nullopt;
    const std::string item = Lower(assignment.substr(0, equals)), value = Lower(assignment.substr(equals + 1));
    static constexpr std::pair<std::string_view, Input> ITEMS[] = {{"gpi1", Input::Gpi1},
                                                                   {"gpi2", Input::Gpi2},
                                                                   {"gpi3", Input::Gpi3},
                                                                   {"gpi4", Input::Gpi4},
                                                                   {"ignition", Input::Ignition}};
    const auto found = std::find_if(std::begin(ITEMS), std::end(ITEMS), [&](auto &row) { return row.first == item; });
    if (found == std::end(ITEMS))
        return std::nullopt;
    // The value is not checked against the kind of item: gpi2=on and ignition=high are both
    // accepted.
    if (value == "on" || value == "high" || value == "1")
        return InputLevel{found->second, true};
    if (value == "off" || value == "low" || value == "0")
        return InputLevel{found->second, false};
    return std::nullopt;
}

// The items in the words kestrun-io and Linux's kestrun-sim print, decoded
// as the library decodes the board.
void Print_Status(const Status &status)
{
    board::Each_Item_Word(State_Of(status.registers), [](std::string_view word, std::string_view value) {
        // A string_view need not end in a null character, so each length is passed as the
        // precision, which printf requires to be an int.
        std::printf("%.*s %.*s\n", static_cast<int>(word.size()), word.data(), static_cast<int>(value.size()),
                    value.data());
    });
    // The count comes from the watchdog part of the status, not from the registers, so the item
    // walk above does not supply it.
    std::printf("watchdog resets %llu\n", static_cast<unsigned long long>(status.watchdog.resets));
}

} // namespace

int main(int argc, char **argv)
{
    std::optional<std::string> state;
    // Whatever is not an option is gathered here, so options may stand before or after the
    // command: "status --state FILE" works too. The first word is the command, the rest are its
    // arguments.
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "-v" || arg == "--version") {
            std::printf("kestrun-sim (Kestrun_IO) %s\n", KESTRUN_VERSION);
            return 0;
        }
        if (arg == "--state") {
            // The end of the arguments must be tested first: argv[argc] is a null pointer, and
            // reading its first character would crash.
            if (i + 1 == argc || argv[i + 1][0] == '\0')
                return Usage_Error("--state needs a file name");
            // Stepping i past the file name keeps it from being read as a command word. If the
            // option is repeated, the last one counts.
            state = argv[++i];
        } else if (arg.starts_with("--state=")) {
            state = arg.substr(8);
            if (state->empty())
                return Usage_Error("--state needs a file name");
        } else if (arg.starts_with("-") && arg.size() > 1) {
            // A lone "-" does not come here; it becomes a word and is then refused as a command or
            // an argument.
            return Usage_Error("unknown option '" + arg + "'");
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty())
        return Usage_Error("a command is needed: set, status or reset");
    const std::string command = words.front();
    // Filled completely before the board is opened, so "set gpi1=high gpi2=maybe" is refused as a
    // whole and gpi1 keeps its level.
    std::vector<InputLevel> levels;
    if (command == "set") {
        if (words.size() == 1)
            return Usage_Error("set needs ITEM=VALUE, for example gpi1=high or ignition=off");
        for (std::size_t i = 1; i < words.size(); i++) {
            const auto level = Parse_Level(words[i]);
            if (!level)
                return Usage_Error("'" + words[i] + "' is no input setting: gpi1..gpi4=high|low, ignition=on|off");
            levels.push_back(*level);
        }
    } else if (command != "status" && command != "reset") {
        return Usage_Error("unknown command '" + command + "'");
    } else if (words.size() > 1) {
        return Usage_Error(command + " takes no arguments");
    }

    try {
        const std::string path = Resolve_State_Path(state);
        if (command == "reset") {
            // In place, so that programs on the board see the fresh board; a
            // state file of ours that this build cannot use is replaced, a
            // file that is not ours never is.
            try {
                Board::Open(path)->Reset();
            } catch (const StateFileError &error) {
                using Problem = StateFileError::Problem;
                // For these two kinds the error is passed on unchanged and Recreate is never
                // reached, so the file stays as it is. A new kind added to Problem would fall
                // through to Recreate unless it is listed here.
                if (error.Problem_Kind() == Problem::NotOurs || error.Problem_Kind() == Problem::Io)
                    throw;
                Board::Recreate(path);
            }
            return 0;
        }
        const auto simulated = Board::Open(path);
        if (command == "set")
            simulated->Set_Inputs(levels);
        else
            Print_Status(simulated->Read_Status());
        // printf may only have filled a buffer, so a full disk can first show at the flush.
        // Exiting with 1 keeps a cut-off status from passing for a complete one.
        if (std::fflush(stdout) != 0)
            return 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kestrun-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
