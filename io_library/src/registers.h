// The changes the library's operations make to the board's registers. The
// registers and fields themselves are the board description's.
#pragma once

#include <kestrun/board.h>

#include <cstdint>
#include <optional>

namespace kestrun {

using namespace kestrun::board;

// Bits to clear, then bits to set.
struct Change {
    std::uint8_t clear;
    std::uint8_t set;
};

// What a setting function's argument asks for: a change, or none at all
// ("leave unwritten") with what the argument should have been.
struct BitsUpdate {
    std::optional<Change> change;
    int argument;         // as the caller gave it, for the failure's text
    const char *expected; // "0 or 1", "a time code 0 to 7"
};

// 0 clears the bit, 1 sets it, anything else changes nothing.
constexpr BitsUpdate Switch_Change(BitField field, int sw)
{
    if (sw == 0)
        return {Change{field.mask, 0}, sw, nullptr};
    if (sw == 1)
        return {Change{field.mask, field.mask}, sw, nullptr};
    return {std::nullopt, sw, "0 or 1"};
}

// Codes 0..7 replace the field; anything else, negative values included
// (they are taken as unsigned), changes nothing.
constexpr BitsUpdate Code_Change(CodeField field, int code)
{
    const auto unsignedCode = static_cast<std::uint32_t>(code);
    if (unsignedCode > field.Max())
        return {std::nullopt, code, "a time code 0 to 7"};
    return {Change{field.mask, field.Prep(unsignedCode)}, code, nullptr};
}

constexpr std::uint32_t Apply_Change(std::uint32_t value, Change change)
{
    return (value & ~std::uint32_t{change.clear}) | change.set;
}

} // namespace kestrun
