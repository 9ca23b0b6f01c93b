// One command for each item of the board's table, made from the table, so
// that a new item has its command without code of its own: `wwan on`,
// `led 3.5g`, `power-on-delay 30s`, `gpo1 high`, `ignition`. An item that
// can be set takes its value; an input is printed.
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace kestrun::tools::io {

using namespace kestrun::core;

namespace {

// The item's name inside a sentence: "the ignition", "the LED mode", "GPO1".
std::string In_Sentence(const Item &item)
{
    std::string name(item.name);
    const auto upper = [&name](std::size_t i) {
        return i < name.size() && std::isupper(static_cast<unsigned char>(name[i])) != 0;
    };
    if (upper(0) && upper(1))
        return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })
                   ? name
                   : "the " + name;
    if (upper(0))
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "the " + name;
}

bool Is_Delay_Time(const Item &item)
{
    return std::any_of(ITEMS.begin(), ITEMS.end(), [&item](const Item &delay) { return Delay_Time(delay) == &item; });
}

// The two words of a two-state item as its command takes them: "on|off".
std::string Two_Words(const Item &item, const char *separator)
{
    const auto [off, on] = State_Words(item);
    // Where the word for 0 leads ("wireless|3.5g"), it leads here too.
    return item.kind == Kind::LedMode ? std::string(off) + separator + std::string(on)
                                      : std::string(on) + separator + std::string(off);
}

// What an item's command is called with, and what it says without it.
struct Shape {
    std::string arguments, description, missing;
};

// More of the command's help: what a time takes.
std::string Details_Of(const Item &item)
{
    if (!item.Settable())
        return "";
    if (const Item *time = Delay_Time(item))
        return Describe_Times(*time);
    return item.kind == Kind::Time ? "TIME is " + Expected_Words(item) + "." : "";
}

Shape Shape_Of(const Item &item)
{
    const std::string name = In_Sentence(item);
    if (!item.Settable()) {
        const std::string words = Expected_Words(item);
        return {"", "Print " + name + ": " + words + ".", ""};
    }
    switch (item.kind) {
    case Kind::Level:
        return {Two_Words(item, "|"), "Set " + name + ": " + Two_Words(item, " or ") + ".",
                "a level: " + Two_Words(item, " or ")};
    case Kind::Power:
        return {Two_Words(item, "|"), "Switch " + name + " " + Two_Words(item, " or ") + ".",
                Two_Words(item, " or ")};
    case Kind::LedMode:
        return {Two_Words(item, "|"), "Select " + name + ": " + Two_Words(item, " or ") + ".",
                "a mode: " + Two_Words(item, " or ")};
    case Kind::Enable:
        if (Delay_Time(item) != nullptr)
            return {"enable|disable|TIME", "Enable or disable " + name + ", or set its time.",
                    "enable, disable or a time"};
        return {"enable|disable", "Enable or disable " + name + ".", "enable or disable"};
    case Kind::Time:
        return {"TIME", "Set " + name + ".", "a time: " + Expected_Words(item)};
    }
    return {};
}

struct ItemArguments {
    std::string value;
    bool json = false;
};

Command Item_Command(const Item &item)
{
    const Shape shape = Shape_Of(item);
    return {std::string(item.word), shape.arguments, shape.description,
            [&item] { return Details_Of(item); },
            [&item, missing = shape.missing](CLI::App &app) -> Plan {
                auto a = std::make_shared<ItemArguments>();
                if (!item.Settable()) {
                    Json_Flag(app, a->json,
                              "{\"" + std::string(item.word) + "\":\"" + Value_Word(item, 1) + "\"}");
                    return [&item, a] { return Read_Action(item, a->json); };
                }
                app.add_option("VALUE", a->value);
                return [&item, a, missing] {
                    Require(a->value, std::string(item.word) + ": expected " + missing);
                    if (const Item *time = Delay_Time(item)) {
                        const auto [chosen, value] = Parse_Delay(item, *time, a->value);
                        return Write_Action(*chosen, value);
                    }
                    return Write_Action(item, Parse_Value(item, a->value));
                };
            },
            Item_Listed(item)};
}

} // namespace

bool Item_Listed(const Item &item)
{
    const bool line = (item.group == Group::Output || item.group == Group::Input) && item.kind == Kind::Level;
    return !line && item.group != Group::Watchdog && !Is_Delay_Time(item);
}

std::vector<Command> Item_Commands(const std::vector<std::string> &taken)
{
    std::vector<Command> commands;
    for (const Item &item : ITEMS)
        if (std::find(taken.begin(), taken.end(), item.word) == taken.end())
            commands.push_back(Item_Command(item));
    return commands;
}

} // namespace kestrun::tools::io
