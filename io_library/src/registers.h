// The changes the library's operations make to the board's registers. The
// registers and fields themselves are the board description's.
#pragma once

#include <kestrun/board.h>

#include <cstdint>
#include <optional>

namespace kestrun {

using namespace kestrun::board;

// Bits to clear, then bits to set; no value at all means "leave unwritten".
struct Change {
    std::uint8_t clear;
    std::uint8_t set;
};
using BitsUpdate = std::optional<Change>;

// 0 clears the bit, 1 sets it, anything else changes nothing.
constexpr BitsUpdate Switch_Change(BitField field, int sw)
{
    if (sw == 0)
        return Change{field.mask, 0};
    if (sw == 1)
        return Change{field.mask, field.mask};
    return std::nullopt;
}

// Codes 0..7 replace the field; anything else, negative values included
// (they are taken as unsigned), changes nothing.
constexpr BitsUpdate Code_Change(CodeField field, int code)
{
    const auto unsignedCode = static_cast<std::uint32_t>(code);
    if (unsignedCode > field.Max())
        return std::nullopt;
    return Change{field.mask, field.Prep(unsignedCode)};
}

constexpr std::uint32_t Apply_Change(std::uint32_t value, Change change)
{
    return (value & ~std::uint32_t{change.clear}) | change.set;
}

} // namespace kestrun
