/*
 * Builds the ITEMS table from the vocabulary rows, looks items up in it, and converts between the
 * words users type and the integers the library takes. Lookups hand out pointers or references
 * into ITEMS, and the pairing of delays with times works on those addresses, so items must be
 * passed on by reference, not copied. For a time item the integer is a position in its time table,
 * otherwise a state; Parse_Value produces it and Value_Word turns it back into a word.
 */
#include "items.h"

#include <stdexcept>
#include <vector>

namespace kestrun::core {

using namespace kestrun::board;

namespace {

// Two-state items: their state words and the other words they take.
const vocabulary::KindWords &Words_Of(Kind kind)
{
    for (const vocabulary::KindWords &words : vocabulary::KIND_WORDS)
        if (words.kind == kind)
            return words;
    // Static, because the function returns a reference that must outlive the call; a kind without
    // a row gets empty words.
    static constexpr vocabulary::KindWords NONE{Kind::Time, "", "", {}};
    return NONE;
}

std::array<Item, ITEM_COUNT> Make_Items()
{
    std::array<Item, ITEM_COUNT> items;
    for (std::size_t i = 0; i < ITEM_COUNT; ++i) {
        // Item i must come from row i: In_State and Time_Of carry an index from one array over to
        // the other.
        const vocabulary::ItemRow &row = vocabulary::ITEM_ROWS[i];
        items[i] = Item{row.word,      row.topic,
                        row.name,      row.group,
                        row.kind,      row.times,
                        row.set,       row.read,
                        row.get,       std::string(row.whereKind) + " " + std::string(row.whereName),
                        row.permission};
    }
    return items;
}

// The item reported in Board_State's `field`, or `field[index]`.
const Item &In_State(std::string_view field, int index)
{
    // Ignition, a field without an index, is looked up with -1; Gpo(1) looks for index 0, since
    // lines count from 1.
    for (std::size_t i = 0; i < ITEM_COUNT; ++i)
        if (vocabulary::ITEM_ROWS[i].stateField == field && vocabulary::ITEM_ROWS[i].stateIndex == index)
            return ITEMS[i];
    throw std::out_of_range("no item reported in Board_State's " + std::string(field) + "[" + std::to_string(index) +
                            "]");
}

// Pointer subtraction, so `item` must be an element of ITEMS itself; for a copy the result is
// undefined.
std::size_t Index_Of(const Item &item) { return static_cast<std::size_t>(&item - ITEMS.data()); }

} // namespace

// Filled at start-up, since `where` is a string put together at run time; a static initialiser in
// another source file may run before it.
const std::array<Item, ITEM_COUNT> ITEMS = Make_Items();

const Item *Find_Item(std::string_view word)
{
    const std::string lower = To_Lower(word);
    for (const Item &item : ITEMS)
        if (item.word == lower)
            return &item;
    return nullptr;
}

std::vector<const Item *> Items_In(Group group)
{
    std::vector<const Item *> items;
    for (const Item &item : ITEMS)
        if (item.group == group)
            items.push_back(&item);
    return items;
}

const Item &Item_Named(std::string_view word, std::optional<Group> group)
{
    // An item of the wrong group is reported like a missing one: an output's word given for an
    // input says "unknown input" and lists the inputs.
    const Item *item = Find_Item(word);
    if (item != nullptr && (!group || item->group == *group))
        return *item;
    std::string list;
    for (const Item &candidate : ITEMS)
        if (!group || candidate.group == *group)
            list += (list.empty() ? "" : ", ") + std::string(candidate.word);
    const char *what = !group                     ? "item"
                       : *group == Group::Input   ? "input"
                       : *group == Group::Output  ? "output"
                       : *group == Group::Setting ? "setting"
                                                  : "watchdog item";
    throw InvalidValue("unknown " + std::string(what) + " '" + std::string(word) + "': expected " + list);
}

const Item &Gpo(int line) { return In_State("gpo", line - 1); }
const Item &Gpi(int line) { return In_State("gpi", line - 1); }
const Item &Ignition() { return In_State("ignition", -1); }

const Item *Time_Of(const Item &delay)
{
    // The row holds the position of its time item in the same table, negative when there is none.
    const std::ptrdiff_t time = vocabulary::ITEM_ROWS[Index_Of(delay)].time;
    return time < 0 ? nullptr : &ITEMS[static_cast<std::size_t>(time)];
}

const Item *Delay_Of(const Item &time)
{
    // Rows link only from delay to time, so the way back is a search for the item whose link leads
    // here.
    for (const Item &item : ITEMS)
        if (Time_Of(item) == &time)
            return &item;
    return nullptr;
}

std::pair<std::string_view, std::string_view> State_Words(const Item &item)
{
    const vocabulary::KindWords &words = Words_Of(item.kind);
    return {words.off, words.on};
}

std::string Value_Word(const Item &item, int value)
{
    // A time code outside the table, negative included, yields a word instead of an exception, so
    // a listing can still print it.
    if (item.kind == Kind::Time) {
        if (value < 0 || static_cast<std::size_t>(value) >= item.times->size())
            return "unknown";
        return std::string((*item.times)[static_cast<std::size_t>(value)].word);
    }
    const auto [off, on] = State_Words(item);
    return std::string(value != 0 ? on : off);
}

std::string Joined(const TimeTable &times)
{
    std::string list;
    for (const TimeCode &time : times)
        list += (list.empty() ? "" : " ") + std::string(time.word);
    return list;
}

std::string Watchdog_Timeouts()
{
    std::string list;
    for (const TimeCode &time : WATCHDOG_TIMES)
        list += (list.empty() ? "" : " ") + std::to_string(time.time.count());
    return list;
}

std::string Expected_Words(const Item &item)
{
    if (item.kind == Kind::Time)
        return "one of " + Joined(*item.times);
    const vocabulary::KindWords &words = Words_Of(item.kind);
    return std::string(words.on) + " or " + std::string(words.off);
}

int Parse_Value(const Item &item, std::string_view text)
{
    const std::string what = std::string(item.word) + " value";
    if (item.kind != Kind::Time) {
        const vocabulary::KindWords &words = Words_Of(item.kind);
        const std::string lower = To_Lower(text);
        if (lower == words.on)
            return 1;
        if (lower == words.off)
            return 0;
        for (const Word &word : words.also)
            if (lower == word.text)
                return word.value;
        throw InvalidValue("invalid " + what + " '" + std::string(text) + "': expected " + Expected_Words(item));
    }
    // A time, matched by its length: "60s" is "1min"; a bare number is seconds.
    const std::string expected = "expected " + Expected_Words(item);
    Duration wanted{};
    try {
        wanted = Parse_Duration(text, what);
    } catch (const InvalidValue &) {
        throw InvalidValue("invalid " + what + " '" + std::string(text) + "': " + expected);
    }
    // The position is the result, not the seconds: in a table starting 10s, 30s, 1min, the text
    // "60s" becomes 60000 ms, equals the third entry and returns 2.
    for (std::size_t code = 0; code < item.times->size(); ++code)
        if ((*item.times)[code].time == wanted)
            return static_cast<int>(code);
    throw InvalidValue("invalid " + what + " '" + std::string(text) + "': " + expected);
}

Assignment Parse_Assignment(std::string_view text, std::initializer_list<Group> groups)
{
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        throw InvalidValue("'" + std::string(text) + "' is not ITEM=VALUE");
    const std::string_view word = text.substr(0, equals);
    const Item *item = Find_Item(word);
    bool allowed = false;
    // Stays false when no item was found, so the dereference in the last line is reached only with
    // an item.
    for (Group group : groups)
        allowed = allowed || (item != nullptr && item->group == group);
    if (!allowed) {
        std::string list;
        for (const Item &candidate : ITEMS)
            for (Group group : groups)
                if (candidate.group == group)
                    list += (list.empty() ? "" : ", ") + std::string(candidate.word);
        throw InvalidValue((item == nullptr ? "unknown item '" : "'") + std::string(word) +
                           (item == nullptr ? "'" : "' is not taken here") + ": expected " + list);
    }
    return {item, Parse_Value(*item, text.substr(equals + 1))};
}

int Parse_Line(std::string_view text, std::string_view what)
{
    // The text is compared as a word, not read as a number, so "01" and "+1" are refused.
    return Parse_Word(text, {{"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}}, what);
}

Assignment Parse_Delay(const Item &delay, const Item &time, std::string_view text)
{
    // The delay's own words (enable, disabled, on, 0 ...) first: no time of
    // a delay's table is a bare 0 or 1 seconds, so nothing is ambiguous.
    try {
        return {&delay, Parse_Value(delay, text)};
    } catch (const InvalidValue &) {}
    try {
        // "30s" is no word of the delay, so the attempt above throws and the time item is returned
        // with the code for 30 seconds.
        return {&time, Parse_Value(time, text)};
    } catch (const InvalidValue &) {
        throw InvalidValue("invalid " + std::string(delay.word) + " '" + std::string(text) +
                           "': expected enable, disable or one of " + Joined(*time.times));
    }
}

} // namespace kestrun::core
