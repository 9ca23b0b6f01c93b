// kestrun-io's command line made from its commands (commands.h), and the
// runner that gives the chosen command the board, started once.
//
// Every command line is checked completely before the board is touched, so a
// usage error never leaves half a change behind.
#include "commands.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <string_view>

using namespace kestrun::core;

namespace kestrun::tools::io {

namespace {

const char *const TOOL_DESCRIPTION =
    "Control the board's I/O: general-purpose outputs and inputs, the LED mode, the ignition sense, the watchdog, "
    "the wireless module power and the power delays.";

const char *const TOOL_NOTES = R"(Durations D are written as systemd writes them: 500ms, 1.5s, 5min, 1h,
1min 30s (a bare number is seconds); the control panel's labels, such as
"10 sec" or "1 hour", are read as well.
Run 'kestrun-io COMMAND --help' for the options of a command.)";

const char *const TOOL_FOOTER = R"(Exit status:
  0  done
  1  the board could not be reached, or a read or write failed
  2  usage error; nothing was written to the board
  3  wait timed out)";

// Every command, in the order of the help: the lines, the items' own
// commands, then those written by hand for the watchdog, many items, and
// the long-running ones.
std::vector<Command> All_Commands()
{
    std::vector<Command> commands = Line_Commands();
    std::vector<Command> rest;
    for (auto list : {Watchdog_Commands, Reading_Commands, Watch_Commands, Power_Commands, Wait_Commands})
        for (Command &command : list())
            rest.push_back(std::move(command));
    // An item whose word is a command already (wdt) keeps that command.
    std::vector<std::string> taken;
    for (const Command &command : commands)
        taken.push_back(command.path);
    for (const Command &command : rest)
        taken.push_back(command.path);
    for (Command &command : Item_Commands(taken))
        commands.push_back(std::move(command));
    for (Command &command : rest)
        commands.push_back(std::move(command));
    return commands;
}

// The items whose own commands the summary leaves out, for the note below it.
std::string Item_Commands_Note()
{
    std::vector<const Item *> unlisted;
    for (const Item &item : ITEMS)
        if (!Item_Listed(item))
            unlisted.push_back(&item);
    return Paragraph("Each item is a command of its own, as led and wwan are: 'kestrun-io ITEM VALUE' sets it, "
                     "'kestrun-io ITEM' prints an input. So are " +
                     Words_Of(unlisted, " ") + ", besides the commands above.");
}

void Add_Common(CLI::App &app)
{
    app.set_help_flag("-h,--help", "display this help and exit");
    app.set_version_flag("-v,--version", std::string(PROG) + " (Kestrun_IO) " KESTRUN_VERSION,
                         "display the version and exit");
}

std::string Last_Word(const std::string &path) { return path.substr(path.rfind(' ') + 1); }

// "wdt keepalive [--interval <D>] [--disable-on-exit]": the command as the
// summary shows it, from its options as they are.
std::string Synopsis(const Command &command, const CLI::App &app, std::size_t skip)
{
    std::string synopsis = command.path.substr(skip);
    if (!command.arguments.empty())
        synopsis += " " + command.arguments;
    for (const CLI::Option *option : app.get_options()) {
        if (!option->nonpositional() || option->check_lname("help") || option->check_lname("version"))
            continue;
        synopsis += " [--" + option->get_lnames().front();
        if (!option->get_option_text().empty())
            synopsis += " " + option->get_option_text();
        synopsis += "]";
    }
    return synopsis;
}

struct Built {
    const Command *command;
    CLI::App *app;
    Plan plan; // null for a group of commands
};

// The commands below `parent` ("" for the tool), one per line.
std::string Summary(const std::vector<Built> &built, const std::string &parent)
{
    const std::string prefix = parent.empty() ? "" : parent + " ";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Built &entry : built) {
        const std::string &path = entry.command->path;
        if (entry.command->listed && path.starts_with(prefix) && path != parent)
            rows.emplace_back(Synopsis(*entry.command, *entry.app, prefix.size()), entry.command->description);
    }
    return Two_Columns(rows);
}

// The command line without empty health checks (`--check-file=`, what a
// unit's empty variable gives): an empty check is no check, and the argument
// parser would take the next word for its value.
std::vector<const char *> Without_Empty_Checks(int argc, const char *const *argv)
{
    static constexpr std::array<std::string_view, 4> EMPTY_CHECKS{
        "--check-command=", "--check-file=", "--check-unit=", "--maintenance-flag="};
    std::vector<const char *> words;
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view word = argv[i];
        optionsEnded = optionsEnded || word == "--";
        if (optionsEnded || std::find(EMPTY_CHECKS.begin(), EMPTY_CHECKS.end(), word) == EMPTY_CHECKS.end())
            words.push_back(argv[i]);
    }
    return words;
}

// The command named on the line, when nothing before it is an option (the
// tool's help or version, or an unknown option, which need every command):
// `kestrun-io -- gpo 1 high` names gpo too.
std::optional<std::string_view> Named_Command(const std::vector<const char *> &words)
{
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--" && i == 1)
            continue;
        if (word.starts_with('-'))
            return std::nullopt;
        return word;
    }
    return std::nullopt;
}

// The commands the line can use: when it names one, that one with the
// actions under it, so that a run makes (and pays for) no other; otherwise,
// or when it names none there is, all of them, for the tool's help and its
// messages.
std::vector<const Command *> Commands_For(const std::vector<Command> &commands, const std::vector<const char *> &words)
{
    std::vector<const Command *> chosen;
    if (const auto named = Named_Command(words))
        for (const Command &command : commands)
            if (command.path == *named || command.path.starts_with(std::string(*named) + " "))
                chosen.push_back(&command);
    if (chosen.empty())
        for (const Command &command : commands)
            chosen.push_back(&command);
    return chosen;
}

} // namespace

} // namespace kestrun::tools::io

std::variant<int, kestrun::tools::Action> kestrun::tools::Plan_Command_Line(int argc, const char *const *argv)
{
    using namespace kestrun::tools::io;
    CLI::App app{TOOL_DESCRIPTION, PROG};
    Add_Common(app);
    // One command per line: the item words led, wdt, wwan... after `get` or
    // `watch` are items, not the commands of the same name. The commands
    // take this over, so `wdt` still takes one action.
    app.require_subcommand(0, 1);

    static const std::vector<Command> commands = All_Commands();
    const std::vector<const char *> words = Without_Empty_Checks(argc, argv);
    const std::vector<const Command *> used = Commands_For(commands, words);
    // Each command's App, in the table's order; a command's parent comes before it.
    std::vector<Built> built;
    for (const Command *each : used) {
        const Command &command = *each;
        CLI::App *parent = &app;
        if (const auto space = command.path.rfind(' '); space != std::string::npos)
            for (const Built &other : built)
                if (command.path.substr(0, space) == other.command->path)
                    parent = other.app;
        CLI::App *cli = parent->add_subcommand(Last_Word(command.path), command.description);
        Add_Common(*cli);
        built.push_back({&command, cli, command.add ? command.add(*cli) : nullptr});
    }
    // The help of each command, and the summaries of the tool and of wdt.
    for (const Built &entry : built) {
        const Command &command = *entry.command;
        std::string usage = std::string(PROG) + " " + command.path + " [OPTIONS]";
        if (!command.arguments.empty())
            usage += " " + command.arguments;
        std::string details = command.details ? command.details() : std::string();
        if (!entry.plan)
            details = "Actions:\n" + Summary(built, command.path) + (details.empty() ? "" : "\n" + details);
        Set_Help(*entry.app, {usage, command.description, details});
    }
    // The tool's own help only shows where every command was made.
    if (used.size() == commands.size())
        Set_Help(app, {"kestrun-io [OPTIONS] COMMAND [ARGS]...", TOOL_DESCRIPTION,
                       "Commands:\n" + Summary(built, "") + "\n" + Item_Commands_Note() + "\n" + TOOL_NOTES,
                       TOOL_FOOTER});

    // Parse and check everything; only then touch the board.
    if (const std::optional<int> done = Parse_Command_Line(app, PROG, static_cast<int>(words.size()), words.data()))
        return *done;
    try {
        // The innermost command that was given decides.
        const Built *chosen = nullptr;
        for (const Built &entry : built)
            if (entry.app->parsed())
                chosen = &entry;
        if (chosen == nullptr)
            throw UsageError("no command given");
        if (!chosen->plan) {
            std::string actions;
            for (const CLI::App *sub : chosen->app->get_subcommands({}))
                actions += (actions.empty() ? "" : ", ") + sub->get_name();
            const auto last = actions.rfind(", ");
            if (last != std::string::npos)
                actions.replace(last, 2, " or ");
            throw UsageError(chosen->command->path + ": expected " + actions);
        }
        return chosen->plan();
    } catch (const InvalidInput &error) {
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    }
}

int kestrun::tools::Run(const Action &action)
{
    using kestrun::tools::io::PROG;
    try {
        // The board lives in here: released before a stop signal ends the
        // process, and before anything is said about a failure.
        const int exitCode = [&action] {
            Board board;
            return action(board);
        }();
        // Output that never arrived is a failure too (a full disk, a closed pipe).
        if (!std::cout.flush()) {
            Print_Error(PROG, "could not write the output");
            return EXIT_FAILED;
        }
        return exitCode;
    } catch (const InvalidInput &error) {
        // Found only once the board was read (the watchdog's time-out);
        // nothing was written.
        Print_Usage_Error(PROG, error.what());
        return EXIT_USAGE;
    } catch (const Failure &failure) {
        Print_Error(PROG, failure.what());
        return EXIT_FAILED;
    } catch (const kestrun::tools::io::Stopped &stopped) {
        StopSignals::Die_By(stopped.signal);
    } catch (const std::exception &error) {
        // Whatever else escapes is a failure in words, never an abort.
        Print_Error(PROG, error.what());
        return EXIT_FAILED;
    }
}
