// The board's words for files that are not C++, at build time: the bash
// completions list the board's ports and times from this description
// instead of repeating them.
//   kestrun-board-words OUTPUT
// writes OUTPUT as a CMake script that sets one variable per entry below;
// fill.cmake then fills a template's @NAME@ placeholders from it.
#include <kestrun/board.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

using namespace kestrun::board;

std::string Port_Names()
{
    std::string list;
    for (const Port &port : PORTS)
        list += (list.empty() ? "" : " ") + std::string(port.name);
    return list;
}

// The times as the tools take them ("10s 30s 1min ..."), or, with
// `asSeconds`, as plain numbers of seconds ("1 2 4 ...").
std::string Time_Words(const TimeTable &times, bool asSeconds)
{
    std::string list;
    for (const TimeCode &time : times)
        list += (list.empty() ? "" : " ") + (asSeconds ? std::to_string(time.time.count()) : std::string(time.word));
    return list;
}

const std::map<std::string, std::string> &Words()
{
    static const std::map<std::string, std::string> words{
        {"PORTS", Port_Names()},
        {"WATCHDOG_SECONDS", Time_Words(WATCHDOG_TIMES, true)},
        {"POWER_ON_TIMES", Time_Words(POWER_ON_TIMES, false)},
        {"POWER_OFF_TIMES", Time_Words(POWER_OFF_TIMES, false)},
    };
    return words;
}

// A CMake string literal of `text`.
std::string Quoted(const std::string &text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrun-board-words OUTPUT\n");
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    for (const auto &[name, words] : Words())
        out << "set(" << name << ' ' << Quoted(words) << ")\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrun-board-words: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
