// The simulated board's registers as a Board_State, decoded as the library's
// Board_Read_State decodes the real board's (kestrun/board_state.h, made
// from the board's vocabulary): kestrun-sim's `status` on Linux and on
// Windows shows the board through it.
#pragma once

#include "kestrun_sim/simulated_board.h"

#include <Kestrun_IO.h>

namespace kestrun::sim {

// Every register, the watchdog's included: reading the state file restarts
// no count.
Board_State State_Of(const Registers &registers);

} // namespace kestrun::sim
