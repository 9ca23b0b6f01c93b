// The Kestrun board's I/O, described once: its ports, the registers of its
// configuration bank, every bit and code field, and the time each code
// stands for. The library, the drivers, the simulated board, the tools and
// the panels all take the board's facts from here; a second board variant
// is a second description of this shape.
//
// Header-only and free of any platform header, so that every part, the
// Windows builds included, can use it. C++20.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrun::board {

// ---- Registers ------------------------------------------------------------

// A register in x86 I/O space, one byte wide.
struct Port {
    std::uint16_t address;
    std::string_view name; // "0xEE4": as users and messages name it
};

// A byte of the configuration bank behind the index/data port pair.
struct BankRegister {
    std::uint8_t number;
    std::string_view name; // "0xE6"
};

// One bit of a register.
struct BitField {
    std::uint8_t mask;
    constexpr bool In(std::uint32_t value) const { return (value & mask) != 0; }
};

// A group of bits holding a number: its shift comes from its mask, as the
// kernel's FIELD_PREP/FIELD_GET do.
struct CodeField {
    std::uint8_t mask;
    constexpr unsigned Shift() const { return static_cast<unsigned>(std::countr_zero(mask)); }
    constexpr std::uint8_t Max() const { return static_cast<std::uint8_t>(mask >> Shift()); }
    constexpr std::uint8_t Prep(std::uint32_t code) const
    {
        return static_cast<std::uint8_t>((code << Shift()) & mask);
    }
    constexpr std::uint8_t Get(std::uint32_t value) const
    {
        return static_cast<std::uint8_t>((value & mask) >> Shift());
    }
};

inline constexpr Port PORT_LED_STATUS{0xEE0, "0xEE0"};
inline constexpr Port PORT_GPIO{0xEE4, "0xEE4"};
inline constexpr Port PORT_WDT{0xEE5, "0xEE5"};
// The configuration bank: write a register's number to the index port, then
// read or write its byte through the data port. On a PC this pair is the
// CMOS configuration bank: nothing but the board's driver may touch it.
inline constexpr Port PORT_CFG_INDEX{0x72, "0x72"};
inline constexpr Port PORT_CFG_DATA{0x73, "0x73"};

inline constexpr BankRegister CFG_REG_WIRELESS{0xE6, "0xE6"};
inline constexpr BankRegister CFG_REG_POWER_DELAY{0xE7, "0xE7"};

// Every port the board's I/O uses, for drivers that must open exactly these.
inline constexpr std::array<Port, 5> PORTS{PORT_CFG_INDEX, PORT_CFG_DATA, PORT_LED_STATUS, PORT_GPIO, PORT_WDT};

// PORT_LED_STATUS: the LED mode (0: LED for Wireless, 1: LED for 3.5G and
// Wireless) and the ignition sense, an input.
inline constexpr BitField LED_MODE{0x02}, IGNITION{0x04};
// PORT_GPIO: outputs in the low nibble, inputs in the high nibble.
inline constexpr std::array<BitField, 4> GPO{{{0x01}, {0x02}, {0x04}, {0x08}}};
inline constexpr std::array<BitField, 4> GPI{{{0x10}, {0x20}, {0x40}, {0x80}}};
inline constexpr std::uint8_t GPO_MASK = 0x0F, GPI_MASK = 0xF0;
// PORT_WDT: the board restarts the watchdog's count on every read of it.
inline constexpr CodeField WDT_TIMEOUT{0x07};
inline constexpr BitField WDT_ENABLE{0x08};
// CFG_REG_WIRELESS
inline constexpr BitField WWAN_POWER{0x01}, WLAN_POWER{0x02};
// CFG_REG_POWER_DELAY: the codes run off-low/on-high, the enables the other way.
inline constexpr CodeField POWER_OFF_TIME{0x07}, POWER_ON_TIME{0x38};
inline constexpr BitField POWER_OFF_ENABLE{0x40}, POWER_ON_ENABLE{0x80};

// ---- Time codes -------------------------------------------------------------

// What a code of a three-bit time field stands for.
struct TimeCode {
    std::chrono::seconds time;
    std::string_view word;  // as the tools take and print it: "10s", "1min", "18h"
    std::string_view label; // as the control panel's lists show it: "10 sec"
};
using TimeTable = std::array<TimeCode, 8>; // indexed by code

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The watchdog resets the board 2^code seconds after its last restart.
inline constexpr TimeTable WATCHDOG_TIMES{{
    {seconds(1), "1s", "1 sec"},
    {seconds(2), "2s", "2 sec"},
    {seconds(4), "4s", "4 sec"},
    {seconds(8), "8s", "8 sec"},
    {seconds(16), "16s", "16 sec"},
    {seconds(32), "32s", "32 sec"},
    {seconds(64), "64s", "64 sec"},
    {seconds(128), "128s", "128 sec"},
}};

inline constexpr TimeTable POWER_ON_TIMES{{
    {seconds(10), "10s", "10 sec"},
    {seconds(30), "30s", "30 sec"},
    {minutes(1), "1min", "1 min"},
    {minutes(5), "5min", "5 min"},
    {minutes(10), "10min", "10 min"},
    {minutes(15), "15min", "15 min"},
    {minutes(30), "30min", "30 min"},
    {hours(1), "1h", "1 hour"},
}};

inline constexpr TimeTable POWER_OFF_TIMES{{
    {seconds(20), "20s", "20 sec"},
    {minutes(1), "1min", "1 min"},
    {minutes(5), "5min", "5 min"},
    {minutes(10), "10min", "10 min"},
    {minutes(30), "30min", "30 min"},
    {hours(1), "1h", "1 hour"},
    {hours(6), "6h", "6 hour"},
    {hours(18), "18h", "18 hour"},
}};

static_assert(WATCHDOG_TIMES.size() == WDT_TIMEOUT.Max() + 1u);
static_assert(POWER_ON_TIMES.size() == POWER_ON_TIME.Max() + 1u);
static_assert(POWER_OFF_TIMES.size() == POWER_OFF_TIME.Max() + 1u);

// The LED mode's two settings, as the panel names them.
inline constexpr std::array<std::string_view, 2> LED_MODE_LABELS{"LED for Wireless", "LED for 3.5G and Wireless"};

} // namespace kestrun::board
