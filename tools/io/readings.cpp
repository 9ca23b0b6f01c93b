// set, get and status: many items written, or read in one reading of the
// board so that they belong together.
#include "commands.h"

#include <algorithm>
#include <iostream>
#include <memory>

namespace kestrun::tools::io {

using namespace kestrun::core;

namespace {

// Decides whether a reading includes the watchdog register. One Watchdog item among many is
// enough; an empty list gives false.
bool Any_Watchdog(const std::vector<const Item *> &items)
{
    return std::any_of(items.begin(), items.end(), [](const Item *item) { return item->group == Group::Watchdog; });
}

// One reading of the board for all the items; for people, with how the
// board was reached when `access` asks for it. The JSON form holds the items
// alone, as scripts take them.
Action Show_Action(std::vector<const Item *> items, bool json, bool access = false)
{
    // The list is moved into the closure because the action runs after the plan that made it has
    // returned. The Item objects themselves are only pointed to and must outlive the action.
    return [items = std::move(items), json, access](Board &board) {
        BoardSession &session = board.Session();
        // A single Read_State serves the whole list, so the values printed together come from the
        // same call. The flag keeps the watchdog register out unless an item needs it, since
        // reading it restarts the watchdog's count.
        Print_Items(items, session.Read_State(Any_Watchdog(items)), json);
        // The newline at the front makes the empty line that separates this from the items. With
        // JSON the line would follow the object and spoil the output for a parser.
        if (access && !json)
            std::cout << "\nAccess: " << session.Access_Path() << '\n';
        return EXIT_DONE;
    };
}

// `status --json` as it looks on a board just powered on.
std::string Status_Example(const std::vector<const Item *> &items)
{
    // The list must not be empty, as front and back are taken unchecked. Only the two ends are
    // spelled out, each with the word for its value 0, and "..." stands for the rest.
    const Item &first = *items.front();
    const Item &last = *items.back();
    return "{\"" + std::string(first.word) + "\":\"" + Value_Word(first, 0) + "\",...,\"" + std::string(last.word) +
           "\":\"" + Value_Word(last, 0) + "\"}";
}

std::string Status_Details()
{
    // The same call supplies the items of a plain `status`, so the order shown in the help follows
    // the order printed.
    return "One reading of the board, one ITEM VALUE line per item, in this order:\n" +
           Word_Lines(Status_Items(false)) +
           Paragraph("--watchdog adds " + Words_Of(Items_In(Group::Watchdog), " and ") +
                     " at the end. Only then is the watchdog register read, and " + WATCHDOG_READ_NOTE +
                     ": a program that polls the status must leave it out.") +
           Paragraph("A last line, after an empty one, says how the board was reached: \"Access: kernel driver "
                     "(/dev/kestrun-board)\", \"Access: port I/O\" or \"Access: simulated board (PATH)\". "
                     "--json leaves it out.");
}

std::string Get_Details()
{
    // The table lists Status_Items(true), the same set that `get` hands to Named_Items, so the
    // help and the accepted words change together.
    return Paragraph("One reading of the board for all the ITEMs, one ITEM VALUE line each in the order given, or "
                     "one JSON object with --json. " +
                     Words_Of(Items_In(Group::Watchdog), " and ") + " read the watchdog register, and " +
                     WATCHDOG_READ_NOTE + ".") +
           "\nItems:\n" + Item_Table(Status_Items(true));
}

std::string Set_Details()
{
    // Set_Items keeps the promise of checking first: it parses every word before it returns the
    // action that writes.
    return Paragraph("Every ITEM=VALUE is checked before the first is written; they are written in the order given, "
                     "and when one fails, those before it stay written. A two-state item also takes on/off, "
                     "high/low and 1/0, an enable item also enable/disable; a time may be written any way that "
                     "gives its length (60s for 1min). Words are matched without regard to case. Writing " +
                     Words_Of(Items_In(Group::Watchdog), " or ") + " restarts the watchdog's count.") +
           "\nItems:\n" + Item_Table(Settable_Items()) +
           "\nExample: kestrun-io set gpo1=high led=3.5g power-off-delay-time=5min";
}

// The options are not marked as required for the parser, so an empty list reaches Set_Items, which
// answers with its own message and an example.
struct SetArguments {
    std::vector<std::string> assignments;
};

struct GetArguments {
    std::vector<std::string> items;
    bool json = false;
};

struct StatusOptions {
    bool json = false;
    bool watchdog = false;
};

// Works in two stages. Everything up to the return runs without a board and may refuse the line;
// the returned action only writes, from its own list of parsed assignments.
Action Set_Items(const SetArguments &a)
{
    if (a.assignments.empty())
        throw UsageError("set: expected ITEM=VALUE, e.g. gpo1=high");
    std::vector<Assignment> assignments;
    for (const std::string &word : a.assignments) {
        // Input is not among the groups passed, as inputs cannot be set. `wait` passes Input
        // instead and leaves Watchdog out.
        const Assignment assignment = Parse_Assignment(word, {Group::Output, Group::Setting, Group::Watchdog});
        // Repeats are found by item, not by spelling, so `gpo1=high GPO1=low` is refused as well,
        // and so is the same value given twice. Without this the later write would silently win.
        for (const Assignment &earlier : assignments)
            if (earlier.item == assignment.item)
                throw UsageError("set: " + std::string(assignment.item->word) + " is given twice");
        assignments.push_back(assignment);
    }
    return [assignments = std::move(assignments)](Board &board) {
        // An exception from Set leaves the loop at once and nothing is rolled back: if the second
        // of three writes throws, the first stays and the third is never tried.
        for (const auto &[item, value] : assignments)
            board.Session().Set(*item, value);
        return EXIT_DONE;
    };
}

} // namespace

std::vector<Command> Reading_Commands()
{
    // The order here carries over into the tool's summary, where these three commands stand
    // together.
    return {
        {"set", "ITEM=VALUE...", "Set outputs and settings, each as ITEM=VALUE.", Set_Details,
         [](CLI::App &app) -> Plan {
             auto a = std::make_shared<SetArguments>();
             app.add_option("ITEM=VALUE", a->assignments);
             return [a] { return Set_Items(*a); };
         }},
        {"get", "ITEM...", "Print items as read from the board.", Get_Details,
         [](CLI::App &app) -> Plan {
             auto a = std::make_shared<GetArguments>();
             app.add_option("ITEM", a->items);
             Json_Flag(app, a->json, "{\"gpo1\":\"high\",\"ignition\":\"on\"}");
             return [a] {
                 // Checked before Show_Action, which would otherwise read the board and have
                 // nothing to print.
                 if (a->items.empty())
                     throw UsageError("get: expected one or more items, e.g. gpo1 ignition");
                 // Watchdog items are allowed here because naming one is a deliberate request;
                 // Any_Watchdog then finds it in the list and has the register read.
                 return Show_Action(Named_Items(a->items, "get", Status_Items(true)), a->json);
             };
         }},
        {"status", "", "Print every output, input and setting as read from the board.", Status_Details,
         [](CLI::App &app) -> Plan {
             auto o = std::make_shared<StatusOptions>();
             // The example is put together when the command is added, before parsing, so it cannot
             // depend on --watchdog and shows the list without those items.
             app.add_flag("-j,--json", o->json, "print JSON: " + Status_Example(Status_Items(false)));
             app.add_flag("--watchdog", o->watchdog,
                          "add " + Words_Of(Items_In(Group::Watchdog), " and ") + " (restarts the watchdog's count)");
             // The flag only chooses the list; Show_Action works out from the items whether to
             // read the register. The last argument asks for the access line, which `get` leaves
             // off by default.
             return [o] { return Show_Action(Status_Items(o->watchdog), o->json, true); };
         }},
    };
}

} // namespace kestrun::tools::io
