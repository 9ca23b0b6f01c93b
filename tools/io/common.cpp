// What kestrun-io's commands share: their output, the item lists they take
// and the help made from the table.
#include "commands.h"

#include "session.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>

namespace kestrun::tools::io {

using namespace kestrun::core;

// The extern declaration in commands.h gives this constant external linkage; without it a const
// pointer would be private to its source file.
const char *const WATCHDOG_READ_NOTE = "every read of the watchdog register restarts the watchdog's count";

// An argument that was left out and one given as an empty string look the same here, and both are
// refused.
void Require(const std::string &argument, const std::string &message)
{
    if (argument.empty())
        throw UsageError(message);
}

void Log(const std::string &message) { std::cerr << PROG << ": " << message << std::endl; }

// The App keeps a reference to json and writes it while parsing, so the variable must live until
// then; Item_Command holds it in a shared structure for this.
void Json_Flag(CLI::App &app, bool &json, const std::string &example)
{
    app.add_flag("-j,--json", json, "print a JSON object, e.g. " + example);
}

Duration Interval(const std::string &text, Duration fallback)
{
    if (text.empty())
        return fallback;
    const Duration interval = Parse_Duration(text, "interval");
    // Zero is refused because a loop that waits one interval between rounds would not wait at all.
    // The fallback is returned above without this test, so it must be positive already.
    if (interval <= Duration::zero())
        throw UsageError("invalid interval '" + text + "': must be longer than 0");
    return interval;
}

Duration Option_Duration(const std::string &text, Duration fallback, const char *what)
{
    return text.empty() ? fallback : Parse_Duration(text, what);
}

// ---- Output ---------------------------------------------------------------

void Print_Reading(const Item &item, int value, bool json)
{
    // The nested braces make an object with one key, such as {"gpo1":"high"}; the value is the
    // item's word, not its number.
    if (json)
        std::cout << nlohmann::json{{item.word, Value_Word(item, value)}}.dump() << '\n';
    else
        std::cout << Value_Word(item, value) << '\n';
}

void Print_Items(const std::vector<const Item *> &items, const Board_State &state, bool json)
{
    if (json) {
        // The ordered kind keeps the keys as inserted; plain nlohmann::json would sort them by
        // name and lose the order of the text output.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const Item *item : items)
            object[std::string(item->word)] = Value_Word(*item, item->get(state));
        std::cout << object.dump() << '\n';
        return;
    }
    // The longest word sets the column: with gpo1 and ignition the width is 8, so gpo1 is followed
    // by 6 blanks and ignition by 2. No word exceeds the width, so the unsigned subtraction below
    // cannot wrap.
    std::size_t width = 0;
    for (const Item *item : items)
        width = std::max(width, item->word.size());
    for (const Item *item : items)
        std::cout << item->word << std::string(width - item->word.size() + 2, ' ')
                  << Value_Word(*item, item->get(state)) << '\n';
}

Action Write_Action(const Item &item, int value)
{
    // The action runs after planning is over and holds the item by reference, so it needs an entry
    // of the table, not a local copy. The board is first asked for inside the action, which keeps
    // planning free of it.
    return [&item, value](Board &board) {
        board.Session().Set(item, value);
        return EXIT_DONE;
    };
}

Action Read_Action(const Item &item, bool json)
{
    return [&item, json](Board &board) {
        Print_Reading(item, board.Session().Read(item), json);
        return EXIT_DONE;
    };
}

// ---- Item lists -----------------------------------------------------------

std::vector<const Item *> Items_Where(const std::function<bool(const Item &)> &wanted)
{
    // The pointers lead into ITEMS itself, in table order, so items from different lists can be
    // compared by address, as Named_Items does.
    std::vector<const Item *> items;
    for (const Item &item : ITEMS)
        if (wanted(item))
            items.push_back(&item);
    return items;
}

std::vector<const Item *> Status_Items(bool watchdog)
{
    return Items_Where([watchdog](const Item &item) { return item.group != Group::Watchdog || watchdog; });
}

std::vector<const Item *> Settable_Items()
{
    return Items_Where([](const Item &item) { return item.Settable(); });
}

std::vector<const Item *> Pollable_Items()
{
    return Items_Where([](const Item &item) { return item.group != Group::Watchdog; });
}

std::vector<const Item *> Named_Items(const std::vector<std::string> &words, const std::string &command,
                                      const std::vector<const Item *> &allowed)
{
    std::vector<const Item *> items;
    for (const std::string &word : words) {
        const Item *item = Find_Item(word);
        // Tested before the general refusal below, so that a watchdog item gets the real reason
        // instead of being called unknown.
        if (item != nullptr && item->group == Group::Watchdog &&
            std::find(allowed.begin(), allowed.end(), item) == allowed.end())
            throw UsageError(command + ": not " + std::string(item->word) + ": " + WATCHDOG_READ_NOTE);
        if (item == nullptr || std::find(allowed.begin(), allowed.end(), item) == allowed.end())
            throw UsageError(command + ": unknown item '" + word + "': expected " + Words_Of(allowed, ", "));
        // Compares the items found, not the words typed. The result keeps the order in which the
        // words were given.
        if (std::find(items.begin(), items.end(), item) != items.end())
            throw UsageError(command + ": " + std::string(item->word) + " is given twice");
        items.push_back(item);
    }
    return items;
}

const Item *Delay_Time(const Item &delay)
{
    if (delay.kind != Kind::Enable)
        return nullptr;
    const Item *time = Find_Item(std::string(delay.word) + "-time");
    // The name alone is not enough: an item that has the right word but is not a time counts as no
    // time, and the delay then takes only enable or disable.
    return time != nullptr && time->kind == Kind::Time ? time : nullptr;
}

// ---- Help -----------------------------------------------------------------

std::string Words_Of(const std::vector<const Item *> &items, const char *separator)
{
    std::string list;
    for (const Item *item : items)
        list += (list.empty() ? "" : separator) + std::string(item->word);
    return list;
}

std::string Word_Lines(const std::vector<const Item *> &items)
{
    std::string text, line;
    for (const Item *item : items) {
        // Counts the indent of 2 and the blank before the word: a line of 70 characters takes a
        // word of 6 (79 in all), while one of 7 starts a new line. A word too long for any line
        // stands alone, without an empty line before it.
        if (!line.empty() && 2 + line.size() + 1 + item->word.size() > 79) {
            text += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(item->word);
    }
    return text + "  " + line + "\n";
}

std::string Item_Table(const std::vector<const Item *> &items)
{
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Item *item : items)
        rows.emplace_back(item->word, Expected_Words(*item));
    return Two_Columns(rows);
}

std::string Paragraph(const std::string &text)
{
    // Reading word by word drops the line breaks and repeated blanks of the text, so each
    // paragraph needs a call of its own.
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

std::string Describe_Times(const Item &time)
{
    // The list of times is dereferenced without a test, so the item must have one; Details_Of
    // passes what Delay_Time found.
    return "TIME is one of " + Joined(*time.times) +
           ",\n"
           "or the same time written another way (60s, \"1 min\"). Setting the time\n"
           "leaves the delay enabled or disabled as it is.";
}

} // namespace kestrun::tools::io
