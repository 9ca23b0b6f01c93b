// The board's user-facing items, listed once: every output, input and
// setting as users name it, the words of its states, the library call that
// sets it and where Board_Read_State reports it. kestrun-io's commands,
// kestrun-sim's `set` and `status`, and kestrun-mqtt's topics and Home
// Assistant discovery are all made from this table, so a word is accepted,
// refused and printed the same way everywhere.
#pragma once

#include "words.h"

#include <Kestrun_IO.h>
#include <kestrun/board.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::core {

// Who changes an item: the board's outside world (inputs), programs
// (outputs and settings), or the watchdog register, which is read only on
// explicit request because every read of it restarts the watchdog's count.
enum class Group { Output, Input, Setting, Watchdog };

} // namespace kestrun::core

// The kinds of value (Kind) and the items, from the board's vocabulary
// (board/vocabulary.toml), written at build time.
#include "items_table.h"

namespace kestrun::core {

struct Item {
    std::string_view word;  // as users type it: "gpo1", "power-on-delay-time"
    std::string_view topic; // its MQTT topic under the board's base: "gpo1", "power-on-delay/time"
    std::string_view name;  // for people: "GPO1", "Power-on delay time"
    Group group;
    Kind kind;
    const board::TimeTable *times;        // Kind::Time only
    int (*set)(int);                      // the library's setting function; null for inputs
    int (*read)();                        // the library's read function, inputs only; else null
    int (*get)(const Board_State &state); // the value in a state read with Board_Read_State
    std::string where;                    // the register, for messages: "port 0xEE4"
    std::string_view permission;          // the kestrun-mqtt setting that must allow setting it
                                          // remotely ("allow_watchdog"); empty when none need

    bool Settable() const { return set != nullptr; }
};

inline constexpr std::size_t ITEM_COUNT = std::size(vocabulary::ITEM_ROWS);
// In the order every listing shows them: outputs, inputs, settings, watchdog.
extern const std::array<Item, ITEM_COUNT> ITEMS;

// By word, case-insensitively; nothing when there is no such item.
const Item *Find_Item(std::string_view word);
// The same, or an InvalidValue that lists the words of the items in `group`
// (all items when none is given).
const Item &Item_Named(std::string_view word, std::optional<Group> group = std::nullopt);

// The items of a group, in the table's order.
std::vector<const Item *> Items_In(Group group);
const Item &Gpo(int line); // line 1..4
const Item &Gpi(int line); // line 1..4
const Item &Ignition();

// A delay's time item (set with it as one: "30s" sets the time, "enable"
// the delay), or nothing for an item that has none; and the other way.
const Item *Time_Of(const Item &delay);
const Item *Delay_Of(const Item &time);

// The word for a value: "high", "on", "enabled", "3.5g", "30s".
std::string Value_Word(const Item &item, int value);
// The words for the states of a two-state item: {for 0, for 1}.
std::pair<std::string_view, std::string_view> State_Words(const Item &item);
// A value from any word the item takes; an InvalidValue saying what it takes
// otherwise.
int Parse_Value(const Item &item, std::string_view text);
// "high or low", "one of 10s 30s 1min ...": what an item takes, for help and messages.
std::string Expected_Words(const Item &item);

// ITEM=VALUE, as gpioset takes it; the item must be in one of `groups`.
struct Assignment {
    const Item *item;
    int value;
};
Assignment Parse_Assignment(std::string_view text, std::initializer_list<Group> groups);

// 1..4, for an output or an input line; `what` names it in the message.
int Parse_Line(std::string_view text, std::string_view what);

// A power delay as kestrun-io and MQTT take it: enable, disable or one of
// its times. Returns the item to set (the delay or its time) and the value.
Assignment Parse_Delay(const Item &delay, const Item &time, std::string_view text);

// The words of a time table as one space-separated list.
std::string Joined(const board::TimeTable &times);
// The watchdog's time-outs as bare numbers of seconds, as `wdt timeout` takes them.
std::string Watchdog_Timeouts();

} // namespace kestrun::core
