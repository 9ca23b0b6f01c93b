/*
 * Turns the words of the command line and of play scripts into ports, fault kinds and input
 * levels. Parse_Inputs leaves the item table's words to kestrun::core and maps each item found to
 * the simulator's own Input through Input_Of. Nothing here touches a board, so bad text is refused
 * before anything changes.
 */
#include "arguments.h"

#include "cli.h"
#include "items.h"

#include <stdexcept>

namespace kestrun::sim::tool {

using kestrun::core::UsageError;

std::uint16_t Parse_Port(const std::string &text)
{
    // More than two characters are needed, so a bare "0x" is taken as decimal and refused for its
    // 'x'.
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = isHex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(isHex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        throw UsageError("port '" + text + "' is not a number (decimal or 0x hex)");
    // Eight digits fit an unsigned long in either base, so stoul cannot overflow; longer text is
    // refused next, even "000000080" with its leading zeros.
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

namespace {

Input Input_Of(const core::Item &item)
{
    // Items are told apart by address, so `item` must be the table's own object, not a copy.
    if (&item == &core::Ignition())
        return Input::Ignition;
    for (int line = 1; line <= 4; ++line)
        if (&item == &core::Gpi(line))
            return static_cast<Input>(static_cast<int>(Input::Gpi1) + line - 1);
    throw std::logic_error("the simulated board has no input " + std::string(item.word));
}

} // namespace

std::vector<InputLevel> Parse_Inputs(const std::vector<std::string> &assignments)
{
    std::vector<InputLevel> levels;
    std::vector<const core::Item *> given;
    // One bad assignment throws away the whole list, so no caller gets part of a change.
    for (const auto &assignment : assignments) {
        const core::Assignment parsed = core::Parse_Assignment(assignment, {core::Group::Input});
        // Both levels at once cannot be meant; which one wins would be a guess.
        for (const core::Item *item : given)
            if (item == parsed.item)
                throw UsageError(std::string(parsed.item->word) + " is given twice in one change");
        given.push_back(parsed.item);
        levels.push_back({Input_Of(*parsed.item), parsed.value != 0});
    }
    return levels;
}

} // namespace kestrun::sim::tool
