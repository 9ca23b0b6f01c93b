#include "arguments.h"

#include "cli.h"

#include <map>

namespace kestrun::sim::tool {

using kestrun::core::UsageError;

std::uint16_t Parse_Port(const std::string &text)
{
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(isHex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        throw UsageError("port '" + text + "' is not a number (decimal or 0x hex)");
    const unsigned long value = std::stoul(digits.substr(0, 8), nullptr, isHex ? 16 : 10);
    if (digits.size() > 8 || value > 0xFFFF)
        throw UsageError("port '" + text + "' is out of range (0 to 0xFFFF)");
    return static_cast<std::uint16_t>(value);
}

FaultKind Parse_Fault_Kind(const std::string &text)
{
    return static_cast<FaultKind>(kestrun::core::Parse_Word(text,
                                                            {{"init", static_cast<int>(FaultKind::Init)},
                                                             {"read", static_cast<int>(FaultKind::Read)},
                                                             {"write", static_cast<int>(FaultKind::Write)}},
                                                            "fault"));
}

std::vector<InputLevel> Parse_Inputs(const std::vector<std::string> &assignments)
{
    static const std::map<std::string, Input> names = {{"gpi1", Input::Gpi1},
                                                       {"gpi2", Input::Gpi2},
                                                       {"gpi3", Input::Gpi3},
                                                       {"gpi4", Input::Gpi4},
                                                       {"ignition", Input::Ignition}};
    std::vector<InputLevel> levels;
    for (const auto &assignment : assignments) {
        const auto equals = assignment.find('=');
        if (equals == std::string::npos)
            throw UsageError("'" + assignment + "' is not NAME=VALUE");
        const std::string name = assignment.substr(0, equals);
        const std::string value = assignment.substr(equals + 1);
        const auto input = names.find(name);
        if (input == names.end())
            throw UsageError("unknown input '" + name + "' (gpi1, gpi2, gpi3, gpi4, ignition)");
        const bool ignition = input->second == Input::Ignition;
        const std::string high = ignition ? "on" : "high", low = ignition ? "off" : "low";
        if (value == high || value == "1")
            levels.push_back({input->second, true});
        else if (value == low || value == "0")
            levels.push_back({input->second, false});
        else
            throw UsageError(name + " takes " + high + ", " + low + ", 1 or 0, not '" + value + "'");
    }
    return levels;
}

} // namespace kestrun::sim::tool
