// kestrun-sim: runs programs against the simulated Kestrun board, shows the
// board and drives its inputs, injects driver faults and reads the trace.
// This file is its command line; output.cpp shows the board, run.cpp starts
// programs on it, play.cpp plays scripts.
#include "command_line.h"

#include "arguments.h"
#include "kestrun_sim/simulated_board.h"
#include "output.h"
#include "play.h"
#include "run.h"
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace kestrun::sim;
using namespace kestrun::sim::tool;
using namespace kestrun::core;

namespace {

constexpr const char *PROG = "kestrun-sim";

const char *const DESCRIPTION = "Run programs on the simulated Kestrun board, show the board, drive its inputs and "
                                "inject driver faults.";

const char *const FOOTER = R"(The board's state file, first match wins:
  1. --state FILE
  2. $KESTRUN_SIM_STATE
  3. $XDG_RUNTIME_DIR/kestrun-sim/board.state
  4. ${TMPDIR:-/tmp}/kestrun-sim-UID/board.state, UID the user's number, when
     XDG_RUNTIME_DIR is unset; the folder must be the user's own and
     writable by nobody else
It is created with power-on values when missing.

Exit status:
  0  done
  1  failure
  2  usage error; nothing was changed
run returns the program's exit status; play ends by the signal that stops it.)";

// One command: its help, and its line in the command summary.
struct Command {
    const char *name;
    // Empty, not null, when the command takes no arguments: Usage and Summary look at its first
    // character.
    const char *arguments; // after "kestrun-sim NAME [OPTIONS] "
    const char *description;
    // Only a pointer: the text must outlive the table, as PLAY_DETAILS does.
    const char *details;
};

// The script in the example fails reads of the inputs' port.
const std::string PLAY_DETAILS =
    std::string("SCRIPT ('-' for stdin) has a step a line: the time from the start, then what\n"
                "happens, as `set` or `fail` take it, or heal:\n"
                "  0s    ignition=on\n"
                "  4.5s  ignition=off gpi1=high\n"
                "  10s   fail read --port ") +
    std::string(kestrun::board::PORT_GPIO.name) +
    "\n"
    "  12s   heal\n"
    "The times do not decrease; '#' starts a comment. The whole script is checked\n"
    "before the first step. It ends after the last step; SIGINT, SIGTERM or SIGHUP\n"
    "stop it between two steps.";

// The names are also the keys by which Plan_Command_Line adds options and Run picks the action, so
// a new or renamed command needs changes in both. The order here is the order of the summary.
// PLAY_DETAILS must stay defined above, since the table takes its c_str() while it is being
// initialised.
const Command COMMANDS[] = {
    {"run", "[--] COMMAND [ARGS...]", "Run a program with the simulator as its port-access driver.",
     "COMMAND is started directly, not through a shell, with the simulator's\n"
     "driver first in LD_LIBRARY_PATH and KESTRUN_SIM_STATE set to the board's\n"
     "state file; everything after COMMAND belongs to it. SIGINT, SIGTERM, SIGHUP\n"
     "and SIGQUIT sent to kestrun-sim are passed on to it, and it is killed when\n"
     "kestrun-sim is. The exit status is the program's.\n"
     "--fresh runs it on a board of its own, made before and removed after."},
    {"play", "SCRIPT", "Play a timed script of input changes and faults on the board.", PLAY_DETAILS.c_str()},
    {"status", "", "Show the board: every register decoded, and the raw bytes.", ""},
    {"set", "ITEM=VALUE...", "Drive inputs: gpi1..gpi4=high|low, ignition=on|off.",
     "The words are kestrun-io's, in any case: on, off, high, low, 1 and 0 for\n"
     "every input. All of them change at once; a bad item or value changes nothing."},
    {"fail", "init|read|write", "Make InitializeWinIo, reads or writes fail until 'heal'.",
     "One fault of each kind is kept; a new one replaces the old. The library's\n"
     "setting functions read their register before they write it, so a failed\n"
     "read of a port makes its settings fail too."},
    {"heal", "", "Stop every injected fault.", ""},
    {"trace", "", "Show every driver call the board has seen.", ""},
    {"reset", "", "Power-on values, default inputs, no faults, empty trace.", ""},
};

// For example "kestrun-sim set [OPTIONS] ITEM=VALUE...", or "kestrun-sim heal [OPTIONS]" for a
// command without arguments.
std::string Usage(const Command &command)
{
    std::string usage = std::string(PROG) + " " + command.name + " [OPTIONS]";
    if (*command.arguments != '\0')
        usage += std::string(" ") + command.arguments;
    return usage;
}

std::string Summary()
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command &command : COMMANDS)
        rows.emplace_back(std::string(command.name) + (*command.arguments != '\0' ? " " : "") + command.arguments,
                          command.description);
    return "Commands:\n" + Two_Columns(rows) + "\nRun 'kestrun-sim COMMAND --help' for the options of a command.";
}

// Called for the tool and again for each command, so that --help and --version work on either side
// of the command's name.
void Add_Common(CLI::App &app)
{
    app.set_help_flag("-h,--help", "display this help and exit");
    // KESTRUN_VERSION must be a string literal: it is joined to the one before it.
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
}

// Opening checks the file first, so a usable board is reset in place; only a failed check leads to
// a new file.
void Reset_Board(const std::string &path)
{
    try {
        Board::Open(path)->Reset();
    } catch (const StateFileError &error) {
        // A state file of ours that this build cannot use is replaced; a file
        // that is not ours never is.
        using Problem = StateFileError::Problem;
        // Truncated, OtherVersion, OtherLayout and Busy go on to Recreate. Busy belongs there
        // because its message sends the user to this command when another process never finishes
        // opening the file.
        if (error.Problem_Kind() == Problem::NotOurs || error.Problem_Kind() == Problem::Io)
            throw;
        Board::Recreate(path);
    }
}

// Where the run command's PROGRAM starts in argv; 0 for no run command.
int Find_Run_Command(int argc, const char *const *argv)
{
    // The options of kestrun-sim and of run that take a value.
    auto takesValue = [](const std::string &arg) { return arg == "--state" || arg == "--keep-trace"; };
    // In "kestrun-sim --state f run --fresh ls -l" the first loop steps over --state and f and
    // stops at run, index 3; the second passes --fresh and returns 5, the index of ls. The parser
    // then sees only the words before ls, and -l stays the program's.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (takesValue(arg))
            ++i;
        else if (!arg.starts_with("-"))
            break;
    }
    // A value option as the last word moves i past argc, hence >= and not ==.
    if (i >= argc || std::string(argv[i]) != "run")
        return 0;
    for (++i; i < argc; ++i) {
        const std::string arg = argv[i];
        if (takesValue(arg))
            ++i;
        else if (arg == "--")
            return i + 1;
        else if (arg.starts_with("-"))
            continue; // kestrun-sim's to judge: --help, --state=FILE, or a mistake
        else
            return i;
    }
    // run without a program: argc gives the caller an empty program, which it reports, while 0
    // would mean another command.
    return argc;
}

// The board's state file; a path that JSON cannot carry is refused before
// the file is made.
std::string State_Path_For(const std::optional<std::string> &state, bool asJson)
{
    const std::string path = Resolve_State_Path(state);
    if (asJson) {
        try {
            // Only the exception matters: dump() throws type_error for a string that is not valid
            // UTF-8.
            static_cast<void>(Json(path).dump());
        } catch (const Json::type_error &) {
            throw Failure("the state file's path " + path +
                          " is not valid UTF-8 and cannot be shown in JSON; "
                          "use a path that is, or status without --json");
        }
    }
    return path;
}

} // namespace

// Works in three stages: describe the options, split off run's program and parse the rest, then
// check what the parser cannot, such as options that exclude each other. It opens no board and
// does not read the script, so a usage error leaves the state as it was.
std::variant<int, Invocation> kestrun::sim::tool::Plan_Command_Line(int argc, const char *const *argv)
{
    CLI::App app{DESCRIPTION, PROG};
    Add_Common(app);
    Set_Help(app, {"kestrun-sim [OPTIONS] COMMAND [ARGS]...", DESCRIPTION, Summary(), FOOTER});

    // The options below write straight into this object, so it must stay in place until parsing is
    // done.
    Invocation o;
    auto stateOption = [&](CLI::App &command) {
        // The tool and each command bind the same field, so --state may stand before or after the
        // command's name.
        command.add_option("--state", o.state, "the board's state file")->option_text("<FILE>");
    };
    stateOption(app);
    std::map<std::string, CLI::App *> sub;
    for (const Command &command : COMMANDS) {
        CLI::App *cli = app.add_subcommand(command.name, command.description);
        Add_Common(*cli);
        stateOption(*cli);
        Set_Help(*cli, {Usage(command), command.description, command.details});
        sub[command.name] = cli;
    }
    sub["run"]->add_flag("--fresh", o.fresh, "run on a new board of its own, removed afterwards");
    sub["run"]
        ->add_option("--keep-trace", o.keepTrace, "with --fresh: write its trace (JSON lines) to FILE")
        ->option_text("<FILE>");
    // The positional arguments are not marked as required; a missing one stays empty and gets its
    // own message in the checks below.
    sub["play"]->add_option("SCRIPT", o.script);
    sub["status"]->add_flag("--json", o.json, "print one JSON object");
    sub["set"]->add_option("ITEM=VALUE", o.assignments);
    sub["fail"]->add_option("KIND", o.failKind);
    sub["fail"]->add_option("--port", o.failPort, "only accesses of this port (decimal or 0x hex)")->option_text("<P>");
    sub["trace"]->add_flag("--json", o.json, "one JSON object per line");
    sub["trace"]->add_flag("--clear", o.traceClear, "empty the trace (prints nothing)");
    sub["trace"]->add_flag("--follow", o.traceFollow, "keep showing new calls until SIGINT or SIGTERM");

    // PROGRAM and everything after it belong to the program: only what comes
    // before it is parsed here.
    std::vector<std::string> &program = o.program;
    const int programStart = Find_Run_Command(argc, argv);
    int ownArgs = argc;
    // Zero means the command is not run, and the parser gets the full argv.
    if (programStart > 0) {
        program.assign(argv + programStart, argv + argc);
        ownArgs = programStart;
        if (std::string_view(argv[programStart - 1]) == "--")
            --ownArgs; // the separator is not an argument
    }
    // A value here means that the tool is done, and it is the exit code; Run must not follow.
    if (const std::optional<int> done = Parse_Command_Line(app, PROG, ownArgs, argv))
        return *done;

    const auto given = [&](const char *name) { return sub[name]->parsed(); };
    try {
        if (app.get_subcommands().empty())
            throw UsageError("no command given");
        o.command = app.get_subcommands().front()->get_name();
        // Resolve_State_Path takes an empty path for none and would go on to the environment or
        // the default, so the user would get a board other than the one meant.
        if (o.state && o.state->empty())
            throw UsageError("--state: expected a file name, not an empty word");
        if (given("run")) {
            if (program.empty())
                throw UsageError("run: no COMMAND given");
            if (o.fresh && o.state)
                throw UsageError("run: --fresh makes a board of its own and takes no --state");
            // The trace is kept because a --fresh board is removed after the run; without --fresh
            // the option is refused instead of being ignored.
            if (o.keepTrace && !o.fresh)
                throw UsageError("run: --keep-trace goes with --fresh");
            if (o.keepTrace && o.keepTrace->empty())
                throw UsageError("--keep-trace: expected a file name, not an empty word");
        }
        if (given("set")) {
            if (o.assignments.empty())
                throw UsageError("set: expected ITEM=VALUE..., e.g. gpi1=high ignition=off");
            try {
                o.levels = Parse_Inputs(o.assignments);
            } catch (const InvalidInput &error) {
                // Thrown again only to put the command's name before the parser's message; the
                // handler at the end prints it and returns the usage code.
                throw UsageError(std::string("set: ") + error.what());
            }
        }
        if (given("fail")) {
            if (o.failKind.empty())
                throw UsageError("fail: expected init, read or write");
            try {
                o.kind = Parse_Fault_Kind(o.failKind);
                // Without --port the field stays unset, which differs from port 0, a valid port.
                if (o.failPort)
                    o.port = Parse_Port(*o.failPort);
            } catch (const InvalidInput &error) {
                throw UsageError(std::string("fail: ") + error.what());
            }
            // Needs the parsed kind and port, so a wrong word for either is reported before the
            // bad combination.
            if (o.kind == FaultKind::Init && o.port)
                throw UsageError("fail: --port applies to read and write only");
        }
        if (given("play") && o.script.empty())
            throw UsageError("play: expected a SCRIPT file, or - for stdin");
    } catch (const InvalidInput &error) {
        // Bad input exits with the usage code; the handler after this one turns other exceptions
        // into a plain failure.
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    } catch (const std::exception &error) {
        Print_Error(PROG, error.what());
        return EXIT_FAILED;
    }
    return o;
}

// Expects an invocation that Plan_Command_Line returned and does not repeat its checks. Each
// command opens the board for itself, and an exception from any of them ends as a message and the
// failure code.
int kestrun::sim::tool::Run(Invocation &o)
{
    const auto given = [&](const char *name) { return o.command == name; };
    const std::vector<std::string> &program = o.program;
    // The script is read and checked whole before the board is touched.
    std::vector<Step> steps;
    try {
        if (given("play")) {
            if (o.script == "-") {
                steps = Parse_Script(std::cin, "stdin");
            } else {
                std::ifstream in(o.script);
                // errno is read right after the failed open, before another call can change it.
                if (!in)
                    throw Failure("cannot read " + o.script + ": " + std::strerror(errno));
                steps = Parse_Script(in, o.script);
            }
        }
    } catch (const InvalidInput &error) {
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    } catch (const std::exception &error) {
        Print_Error(PROG, error.what());
        return EXIT_FAILED;
    }

    try {
        if (given("run")) {
            // Needs no path: --fresh together with --state was refused while planning.
            if (o.fresh)
                return Run_Fresh(program, o.keepTrace);
            const std::string path = Resolve_State_Path(o.state);
            // The returned board is dropped at the end of this statement; the program opens the
            // file by its path. A file that cannot be used throws here, before the program is
            // started.
            Board::Open(path); // make or check the board before the program relies on it
            return Run_Command(path, program);
        }
        if (given("play")) {
            int signal = 0;
            {
                // The inner block destroys the board before Die_By, so it is closed properly even
                // if that call ends the process without unwinding.
                auto board = Board::Open(Resolve_State_Path(o.state));
                signal = Play_Script(*board, steps);
            }
            // Stopped before its end: the caller must not take the scenario as played.
            if (signal != 0)
                StopSignals::Die_By(signal);
        } else if (given("set")) {
            Board::Open(Resolve_State_Path(o.state))->Set_Inputs(o.levels);
        } else if (given("fail")) {
            Board::Open(Resolve_State_Path(o.state))->Fail(o.kind, o.port);
        } else if (given("heal")) {
            Board::Open(Resolve_State_Path(o.state))->Heal();
        } else if (given("reset")) {
            // Unlike the other commands, reset must also cope with a file that Open refuses.
            Reset_Board(Resolve_State_Path(o.state));
        } else if (given("status")) {
            // The path is checked before the board is opened, so a path that JSON cannot carry
            // leaves no new file behind.
            auto board = Board::Open(State_Path_For(o.state, o.json));
            // One reading serves either format.
            const Status s = board->Read_Status();
            if (o.json)
                std::printf("%s\n", Status_Json(board->Path(), s).dump(2).c_str());
            else
                std::fputs(Status_Text(board->Path(), s).c_str(), stdout);
        } else if (given("trace")) {
            auto board = Board::Open(Resolve_State_Path(o.state));
            if (o.traceClear)
                board->Clear_Trace();
            // --clear alone prints nothing; --clear with --follow empties the trace and then shows
            // the calls that come after; without --clear the trace is printed.
            if (!o.traceClear || o.traceFollow)
                Print_Trace(*board, o.json, o.traceFollow);
        }
    } catch (const std::exception &error) {
        Print_Error(PROG, error.what());
        return EXIT_FAILED;
    }
    // Output is buffered, so a full disk or a closed pipe may show only at this flush; without it
    // the tool could report success for output that was lost.
    if (std::fflush(stdout) != 0) {
        Print_Error(PROG, "cannot write the output");
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}
