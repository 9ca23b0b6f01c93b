// User-space port I/O (ioperm, inb, outb): how the driver reaches the board
// where its kernel driver is not installed. It needs root or CAP_SYS_RAWIO,
// and the kernel's lockdown (Secure Boot) refuses it to everyone.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::driver {

// Grants the calling thread the board's ports; false, with the reason in
// `error`, when the process may not do port I/O.
bool Port_Io_Start(std::string &error);
// Takes the calling thread's grant back.
void Port_Io_Stop();
// One byte of one of the board's ports; false when this thread cannot have
// the grant. Only after a successful Port_Io_Start.
bool Port_Io_Read(std::uint16_t port, std::uint8_t &value);
bool Port_Io_Write(std::uint16_t port, std::uint8_t value);

} // namespace kestrun::driver
