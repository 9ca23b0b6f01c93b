/*
 * Builds a decoded board state from a copy of the simulated registers, which stands in for port
 * access when the board code reads and decodes.
 */
#include "kestrun_sim/board_state.h"

#include <kestrun/board_state.h>

namespace kestrun::sim {

namespace {

// Indexes the bank directly, so no index register has to be selected first.
std::uint8_t Byte_Of(const Registers &r, board::BankRegister reg) { return r.bank[reg.number]; }

std::uint8_t Byte_Of(const Registers &r, board::Port port)
{
    if (port.address == board::PORT_LED_STATUS.address)
        return r.ledStatus;
    if (port.address == board::PORT_GPIO.address)
        return r.gpio;
    if (port.address == board::PORT_WDT.address)
        return r.wdt;
    return 0xFF; // an undecoded port floats high
}

} // namespace

Board_State State_Of(const Registers &registers)
{
    Board_State s{};
    s.size = sizeof s;
    // The generic parameter lets one callback serve both Byte_Of overloads, bank registers and
    // ports alike.
    board::Read_Registers(s, BOARD_STATE_WATCHDOG, [&registers](auto reg, unsigned char &byte) {
        byte = Byte_Of(registers, reg);
        return true;
    });
    board::Decode_State(s, BOARD_STATE_WATCHDOG);
    return s;
}

} // namespace kestrun::sim
