// The library's port accesses turned into accesses of the board's registers,
// as the kernel driver's raw interface (/dev/kestrun-board) takes them.
//
// The library speaks in ports: 0xEE0, 0xEE4 and 0xEE5 are registers of their
// own; a configuration bank register is an index write to 0x72 followed by a
// data access on 0x73. The kernel driver does each bank access whole, so the
// index written is only remembered here, per thread, and the data access
// goes to the register it named.
//
// The library changes a register by reading it and writing it back with
// some bits changed. Written as a whole byte, that write would undo any
// change the kernel's own users of the board (its GPIO lines, watchdog,
// rfkill switches, sysfs attributes) made in between. So the value read is
// remembered, per thread and register, and the write that follows it becomes
// one update of exactly the bits that differ from it (mask = read ^ written),
// which the kernel does under its lock. A write with no read before it
// writes the whole byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrun::driver {

// The board's registers as the character device addresses them (file
// offsets); each access is one system call. Each call returns 0 or the
// errno value of its failure.
class RegisterDevice {
public:
    virtual ~RegisterDevice() = default;
    virtual int Read(std::uint16_t reg, std::uint8_t &value) = 0;
    virtual int Write(std::uint16_t reg, std::uint8_t value) = 0;
    // Writes (old & ~mask) | (value & mask) in one step; `old` gets the
    // register as it was.
    virtual int Update(std::uint16_t reg, std::uint8_t mask, std::uint8_t value, std::uint8_t &old) = 0;
    // The device's path, for messages.
    virtual const std::string &Path() const = 0;
};

// What a write of `written` over the remembered `read` changes: the bits
// that differ, or the whole byte when nothing was read.
constexpr std::uint8_t Update_Mask(std::optional<std::uint8_t> read, std::uint8_t written)
{
    return read ? static_cast<std::uint8_t>(*read ^ written) : std::uint8_t{0xFF};
}

// One thread's view of the board through the device: the bank register it
// selected last and the value it last read of each register. Every failure
// leaves its reason in words in `error`.
class RegisterPorts {
public:
    bool Get(RegisterDevice &device, std::uint16_t port, std::uint8_t &value, std::string &error);
    bool Set(RegisterDevice &device, std::uint16_t port, std::uint8_t value, std::string &error);

    // Forgets the index and every value read (the device was closed).
    void Forget() { *this = RegisterPorts{}; }

private:
    // Which register a data access reaches: the port's own, or the bank
    // register selected; -1 when none.
    int Register_Of(std::uint16_t port, std::string &error) const;

    std::optional<std::uint8_t> bankIndex_;
    std::array<std::optional<std::uint8_t>, 5> lastRead_{};
};

} // namespace kestrun::driver
