// gpo and gpi: an output or input line by its number or its word.
#include "commands.h"

#include <memory>

namespace kestrun::tools::io {

using namespace kestrun::core;

namespace {

// An output or input line by its number or by its word: `gpi 2`, `gpi gpi2`.
const Item &Line_Item(const std::string &text, Group group)
{
    // These are the Level items of the one group, in the order Items_Where returns them. The list
    // serves the word match and, through its first and last entry, the error text, so the group
    // must have at least one Level item.
    const std::vector<const Item *> lines =
        Items_Where([group](const Item &item) { return item.group == group && item.kind == Kind::Level; });
    // The word is tried before the number. Items are compared by address, so a word of the other
    // group, such as gpi2 given to gpo, matches nothing here and goes on to Parse_Line.
    for (const Item *item : lines)
        if (Find_Item(text) == item)
            return *item;
    const bool output = group == Group::Output;
    try {
        // An InvalidValue thrown here is caught only to be thrown again with the accepted words
        // added.
        const int line = Parse_Line(text, output ? "output" : "input");
        return output ? Gpo(line) : Gpi(line);
    } catch (const InvalidValue &error) {
        // With gpo1 first and gpo4 last in the list, the message ends in "(or gpo1 to gpo4)".
        throw InvalidValue(std::string(error.what()) + " (or " + std::string(lines.front()->word) + " to " +
                           std::string(lines.back()->word) + ")");
    }
}

struct GpoArguments {
    std::string line, level;
};

struct GpiArguments {
    std::string line;
    bool json = false;
};

} // namespace

std::vector<Command> Line_Commands()
{
    return {
        {"gpo", "N high|low", "Set a general-purpose output.",
         Fixed("N is the output, 1 to 4 (or gpo1 to gpo4). The level is high or low (also\n"
               "on/off, 1/0)."),
         [](CLI::App &app) -> Plan {
             // The parser fills these strings after this function has returned and the plan reads
             // them later still, so the plan shares ownership of them.
             auto a = std::make_shared<GpoArguments>();
             app.add_option("N", a->line);
             app.add_option("LEVEL", a->level);
             return [a] {
                 // The checks follow the order of the arguments: a bare `gpo` is told about both,
                 // while `gpo 1` passes the line and is asked only for a level.
                 Require(a->line, "gpo: expected an output number (1-4) and a level");
                 const Item &output = Line_Item(a->line, Group::Output);
                 Require(a->level, "gpo: expected a level: high or low");
                 // Parse_Value runs while the plan is made, not inside the action, so a bad level
                 // is reported before a Board exists.
                 return Write_Action(output, Parse_Value(output, a->level));
             };
         }},
        {"gpi", "N", "Print a general-purpose input: high or low.",
         Fixed("N is the input, 1 to 4 (or gpi1 to gpi4)."),
         [](CLI::App &app) -> Plan {
             auto a = std::make_shared<GpiArguments>();
             app.add_option("N", a->line);
             Json_Flag(app, a->json, "{\"gpi1\":\"high\"}");
             return [a] {
                 Require(a->line, "gpi: expected an input number (1-4)");
                 return Read_Action(Line_Item(a->line, Group::Input), a->json);
             };
         }},
    };
}

} // namespace kestrun::tools::io
