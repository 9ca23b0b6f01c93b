// Fills in the board's words where a file that is not C++ needs them, at
// build time: the bash completions list the board's ports and times from
// this description instead of repeating them.
//   kestrun-board-words TEMPLATE OUTPUT
// Each @NAME@ of TEMPLATE, NAME being capitals and '_', becomes the words
// below of that name; a NAME it does not know is an error, so that a
// template cannot silently keep a placeholder.
#include <kestrun/board.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

bool Is_Name(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if ((c < 'A' || c > 'Z') && c != '_')
            return false;
    return true;
}

// The template with its placeholders filled in; false, with a message, for a
// placeholder of no known name.
bool Fill(const std::string &text, const std::string &templatePath, std::string &filled)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('@', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('@', open + 1);
        if (close == std::string::npos) {
            filled.append(text, at, std::string::npos);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        if (!Is_Name(name)) {
            // Not a placeholder: the '@' is the file's own.
            filled.append(text, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        const auto word = Words().find(name);
        if (word == Words().end()) {
            std::fprintf(stderr, "kestrun-board-words: %s: no words named @%s@\n", templatePath.c_str(), name.c_str());
            return false;
        }
        filled.append(text, at, open - at).append(word->second);
        at = close + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrun-board-words TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kestrun-board-words: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string filled;
    if (!Fill(text, argv[1], filled))
        return 1;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << filled;
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestrun-board-words: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
