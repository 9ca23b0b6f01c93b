// The board's registers and the read-modify-write steps over them.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrun {

struct Port {
    std::uint16_t address;
};

struct BankRegister {
    std::uint8_t number;
};

// One bit of a register, switched by a Switch argument.
struct BitField {
    std::uint8_t mask;
};

// A three-bit field of a register, set by a Time code 0..7.
struct CodeField {
    std::uint8_t mask;
    std::uint8_t shift;
};

constexpr Port PORT_LED_STATUS{0xEE0};
constexpr Port PORT_GPIO{0xEE4};
constexpr Port PORT_WDT{0xEE5};
constexpr Port PORT_CFG_INDEX{0x72};
constexpr Port PORT_CFG_DATA{0x73};

constexpr BankRegister CFG_REG_WIRELESS{0xE6};
constexpr BankRegister CFG_REG_POWER_DELAY{0xE7};

// PORT_LED_STATUS
constexpr BitField LED_MODE{0x02}, IGNITION{0x04};
// PORT_GPIO: outputs in the low nibble, inputs in the high nibble
constexpr BitField GPO1{0x01}, GPO2{0x02}, GPO3{0x04}, GPO4{0x08};
constexpr BitField GPI1{0x10}, GPI2{0x20}, GPI3{0x40}, GPI4{0x80};
// PORT_WDT
constexpr CodeField WDT_TIMEOUT{0x07, 0};
constexpr BitField WDT_ENABLE{0x08};
// CFG_REG_WIRELESS
constexpr BitField WWAN_POWER{0x01}, WLAN_POWER{0x02};
// CFG_REG_POWER_DELAY: the codes run off-low/on-high, the enables the other way
constexpr CodeField POWER_OFF_TIME{0x07, 0}, POWER_ON_TIME{0x38, 3};
constexpr BitField POWER_OFF_ENABLE{0x40}, POWER_ON_ENABLE{0x80};

// Bits to clear, then bits to set; no value at all means "leave unwritten".
struct Change {
    std::uint8_t clear;
    std::uint8_t set;
};
using BitsUpdate = std::optional<Change>;

// 0 clears the bit, 1 sets it, anything else changes nothing.
constexpr BitsUpdate switchChange(BitField field, int sw)
{
    if (sw == 0)
        return Change{field.mask, 0};
    if (sw == 1)
        return Change{field.mask, field.mask};
    return std::nullopt;
}

// Codes 0..7 replace the field; anything else, negative values included
// (they are taken as unsigned), changes nothing.
constexpr BitsUpdate codeChange(CodeField field, int code)
{
    const auto unsignedCode = static_cast<std::uint32_t>(code);
    if (unsignedCode > 7)
        return std::nullopt;
    return Change{field.mask, static_cast<std::uint8_t>(unsignedCode << field.shift)};
}

constexpr std::uint32_t applyChange(std::uint32_t value, Change change)
{
    return (value & ~std::uint32_t{change.clear}) | change.set;
}

} // namespace kestrun
