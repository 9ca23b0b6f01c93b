/*
 * Turns reads of the board into remembered values and a health text. Read() returns a state
 * without storing it; values enter through Note(), which Shown() then relies on.
 */
#include "mirror.h"

#include "cli.h"
#include "log.h"

namespace kestrun::mqtt {

// Tests whether a value is known, not whether it is nonzero: a watchdog set to 0 is shown.
bool Mirror::Shown(const core::Item &item) const
{
    return item.group != core::Group::Watchdog || (allowWatchdog_ && Value(item));
}

std::optional<Board_State> Mirror::Read(core::BoardSession &board)
{
    try {
        const Board_State state = board.Read_State();
        if (failing_)
            Log("the board can be read again");
        failing_ = false;
        Set_Health("ok");
        return state;
    } catch (const core::Failure &why) {
        if (!failing_)
            Log(std::string(why.what()) + "; trying again every poll");
        failing_ = true;
        Set_Health("read failing: " + std::string(why.what()));
        return std::nullopt;
    }
}

void Mirror::Set_Health(std::string health)
{
    if (health == health_)
        return;
    health_ = std::move(health);
    healthChanged_ = true;
}

Mirror::Noted Mirror::Note(const core::Item &item, int value)
{
    std::optional<int> &known = known_[Index(item)];
    // An unknown value compares unequal to any number, so even a first 0 is noted.
    if (known == value)
        return Noted::Same;
    const bool first = !known;
    known = value;
    return first ? Noted::First : Noted::Changed;
}

} // namespace kestrun::mqtt
