// kestrun-io's commands, each in a file of its own with its own options:
// what they share, and the lists of them that the runner (runner.cpp) makes
// the command line from.
#pragma once

#include "board_session.h"
#include "command_line.h"

#include "cli.h"
#include "items.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrun::tools::io {

inline constexpr const char *PROG = "kestrun-io";

// Checks a command's arguments once the whole command line is parsed, then
// says what to do.
using Plan = std::function<Action()>;

// More of a command's help, made only when its help is (much of it is made
// from the item table); null for none.
using Details = std::function<std::string()>;
inline Details Fixed(const char *text)
{
    return [text] { return std::string(text); };
}

// One command of the tool. Its help, its line in the command summary and its
// action all come from here.
struct Command {
    std::string path;        // "wdt keepalive"
    std::string arguments;   // what follows the options in its usage, e.g. "N high|low"
    std::string description; // one sentence: its help, and its line in the summary
    Details details;
    // Adds the command's options and arguments to its App, bound to a
    // structure of the command's own, and returns its plan; null for a group
    // of commands (wdt, power), which takes one of them.
    std::function<Plan(CLI::App &)> add;
    bool listed = true; // in the summary of the tool's help
};

// A command that a signal stopped, thrown once the board is released.
struct Stopped {
    int signal;
};

// The commands, each list in the order of the help.
std::vector<Command> Line_Commands();     // gpo, gpi
std::vector<Command> Watchdog_Commands(); // wdt and its actions
std::vector<Command> Reading_Commands();  // set, get, status
std::vector<Command> Watch_Commands();    // watch
std::vector<Command> Power_Commands();    // power run
std::vector<Command> Wait_Commands();     // wait
// One command for each item of the table whose word is not in `taken`.
std::vector<Command> Item_Commands(const std::vector<std::string> &taken);
// Where an item's own command is shown: for items that another command
// covers (the lines, a delay's time, the watchdog) only in a note.
bool Item_Listed(const core::Item &item);

// ---- Shared by the commands ----------------------------------------------

void Require(const std::string &argument, const std::string &message);
void Log(const std::string &message);
void Json_Flag(CLI::App &app, bool &json, const std::string &example);
// An interval option's value, or `fallback` when none was given.
core::Duration Interval(const std::string &text, core::Duration fallback);
core::Duration Option_Duration(const std::string &text, core::Duration fallback, const char *what);

// One item's value, as a word or a JSON object.
void Print_Reading(const core::Item &item, int value, bool json);
// `ITEM  VALUE` lines with the values in one column, or one JSON object with
// the same keys in the same order, so that a script can switch between them.
void Print_Items(const std::vector<const core::Item *> &items, const Board_State &state, bool json);

Action Write_Action(const core::Item &item, int value);
Action Read_Action(const core::Item &item, bool json);

// The item lists the commands take.
std::vector<const core::Item *> Items_Where(const std::function<bool(const core::Item &)> &wanted);
// What `status` shows: every output, input and setting, and the watchdog's
// items only when asked for, since reading them restarts its count.
std::vector<const core::Item *> Status_Items(bool watchdog);
std::vector<const core::Item *> Settable_Items();
// What a poller may read: everything but the watchdog, whose register
// restarts the count when read.
std::vector<const core::Item *> Pollable_Items();
// The items named for get or watch, each once, from `allowed`.
std::vector<const core::Item *> Named_Items(const std::vector<std::string> &words, const std::string &command,
                                            const std::vector<const core::Item *> &allowed);
// The time item of a delay (power-on-delay-time of power-on-delay), or null.
const core::Item *Delay_Time(const core::Item &delay);

// Help text made from the table.
extern const char *const WATCHDOG_READ_NOTE;
std::string Words_Of(const std::vector<const core::Item *> &items, const char *separator);
// Item words as indented lines of help, wrapped at the help's width.
std::string Word_Lines(const std::vector<const core::Item *> &items);
// "gpo1 high or low" rows: the items and the words they take.
std::string Item_Table(const std::vector<const core::Item *> &items);
// A paragraph of help, wrapped at the help's width, for text that is made
// from the table and so cannot be wrapped by hand.
std::string Paragraph(const std::string &text);
// What a delay's time takes, for the help of the commands that set it.
std::string Describe_Times(const core::Item &time);

} // namespace kestrun::tools::io
