/*
 * Translates the library's port reads and writes into operations on a RegisterDevice. Get and Set
 * deal with the bank's index port themselves, without touching the device, and send every other
 * port through Register_Of, which yields a register or the reason for a refusal. The remembered
 * values link the two: a successful Get fills the register's slot, and the next Set of that
 * register empties it and chooses by it between a masked update and a whole-byte write. Data port
 * accesses need an accepted index write on the same object first.
 */
#include "register_ports.h"

#include "kestrun-board.h"

#include <kestrun/board.h>

#include <cstdio>
#include <cstring>

namespace kestrun::driver {
namespace {

using namespace kestrun::board;

// The kernel driver's offsets are the board's own numbers: a port's address,
// a bank register's number.
static_assert(KESTRUN_BOARD_REG_LED_STATUS == PORT_LED_STATUS.address);
static_assert(KESTRUN_BOARD_REG_GPIO == PORT_GPIO.address);
static_assert(KESTRUN_BOARD_REG_WDT == PORT_WDT.address);
// Set stores the index byte as written and Register_Of returns it as the register's number, which
// is right only while these pairs are equal.
static_assert(KESTRUN_BOARD_REG_WIRELESS == CFG_REG_WIRELESS.number);
static_assert(KESTRUN_BOARD_REG_POWER_DELAY == CFG_REG_POWER_DELAY.number);

// The five registers, in the order of RegisterPorts' remembered values.
constexpr std::array<std::uint16_t, 5> REGISTERS{KESTRUN_BOARD_REG_LED_STATUS, KESTRUN_BOARD_REG_GPIO,
                                                 KESTRUN_BOARD_REG_WDT, KESTRUN_BOARD_REG_WIRELESS,
                                                 KESTRUN_BOARD_REG_POWER_DELAY};

// The search has no end check, so `reg` must be in REGISTERS. Register_Of keeps to that: it
// returns one of three port addresses or an index that Set has accepted.
std::size_t Slot_Of(std::uint16_t reg)
{
    std::size_t slot = 0;
    while (REGISTERS[slot] != reg)
        ++slot;
    return slot;
}

std::string Hex(unsigned number, int digits)
{
    // `digits` is a minimum width: 5 with 2 digits gives 0x05, while 0xEE0 with 2 digits is still
    // printed whole. A 16-bit number needs at most seven of the eight bytes, terminator included.
    char text[8];
    std::snprintf(text, sizeof text, "0x%0*X", digits, number);
    return text;
}

std::string Register_Name(std::uint16_t reg) { return "register " + Hex(reg, reg > 0xFF ? 3 : 2); }

std::string Failed(const char *what, std::uint16_t reg, const RegisterDevice &device, int error)
{
    return std::string(what) + " " + Register_Name(reg) + " of " + device.Path() + " failed: " + std::strerror(error);
}

} // namespace

int RegisterPorts::Register_Of(std::uint16_t port, std::string &error) const
{
    if (port == PORT_CFG_DATA.address) {
        if (!bankIndex_) {
            error = "port " + std::string(PORT_CFG_DATA.name) +
                    " used before a configuration register was selected on " + std::string(PORT_CFG_INDEX.name);
            return -1;
        }
        return *bankIndex_;
    }
    // These ports are registers themselves, so the address doubles as the register number.
    for (const Port &own : {PORT_LED_STATUS, PORT_GPIO, PORT_WDT})
        if (port == own.address)
            return port;
    error = "port " + Hex(port, 2) + " is not one of the board's";
    return -1;
}

bool RegisterPorts::Get(RegisterDevice &device, std::uint16_t port, std::uint8_t &value, std::string &error)
{
    if (port == PORT_CFG_INDEX.address) {
        error = "the configuration bank's index port " + std::string(PORT_CFG_INDEX.name) + " cannot be read";
        return false;
    }
    const int reg = Register_Of(port, error);
    if (reg < 0)
        return false;
    const auto r = static_cast<std::uint16_t>(reg);
    if (const int failure = device.Read(r, value); failure != 0) {
        error = Failed("reading", r, device, failure);
        // A value from before the failed read must not become the base of the next write's mask;
        // with the slot empty, that write sends the whole byte.
        lastRead_[Slot_Of(r)].reset();
        return false;
    }
    lastRead_[Slot_Of(r)] = value;
    return true;
}

bool RegisterPorts::Set(RegisterDevice &device, std::uint16_t port, std::uint8_t value, std::string &error)
{
    if (port == PORT_CFG_INDEX.address) {
        // A refused index selects nothing: the next data access must not
        // reach the register selected before it.
        bankIndex_.reset();
        if (value != CFG_REG_WIRELESS.number && value != CFG_REG_POWER_DELAY.number) {
            error = Hex(value, 2) + " is not one of the board's configuration registers (" +
                    std::string(CFG_REG_WIRELESS.name) + ", " + std::string(CFG_REG_POWER_DELAY.name) + ")";
            return false;
        }
        bankIndex_ = value;
        return true;
    }
    const int reg = Register_Of(port, error);
    if (reg < 0)
        return false;
    const auto r = static_cast<std::uint16_t>(reg);
    // The value read is used once: the write ends the read-modify-write.
    const std::optional<std::uint8_t> read = lastRead_[Slot_Of(r)];
    // Emptied before the device is called, so a failed access leaves no old value behind either: a
    // repeated Set without a new Get writes the whole byte.
    lastRead_[Slot_Of(r)].reset();
    if (!read) {
        if (const int failure = device.Write(r, value); failure != 0) {
            error = Failed("writing", r, device, failure);
            return false;
        }
        return true;
    }
    std::uint8_t old = 0;
    // With 0x05 read and 0x07 written the mask is 0x02. If another user has cleared bit 0
    // meanwhile, the register goes from 0x04 to 0x06 and keeps that change, where a whole-byte
    // write would set the bit again. Writing back the value read gives mask 0 and changes no bit.
    if (const int failure = device.Update(r, Update_Mask(read, value), value, old); failure != 0) {
        error = Failed("updating", r, device, failure);
        return false;
    }
    return true;
}

} // namespace kestrun::driver
