/*
 * Gives the process its single control block, puts it back to defaults under its lock, and writes
 * a recorded call as text.
 */
#include "driver_control.h"

namespace testdrv {

Control &Control_Block()
{
    // Built on first use, so a driver module's load constructor can already reach it.
    static Control instance;
    return instance;
}

void Control::Reset()
{
    std::lock_guard lock(mutex);
    recording = true;
    calls.clear();
    initResult = getResult = setResult = 1;
    getResultFor.clear();
    setResultFor.clear();
    setResultsNext.clear();
    readHighBits = 0;
    yieldBetweenCalls = false;
    ports.fill(0);
    bank.fill(0);
    bankIndex = 0;
}

std::ostream &operator<<(std::ostream &out, const Call &call)
{
    switch (call.entry) {
    case Entry::Initialize: return out << "InitializeWinIo()";
    case Entry::Shutdown: return out << "ShutdownWinIo()";
    case Entry::GetPort:
        // The size is cast to int because a uint8_t would print as a character; std::dec leaves
        // the stream decimal again.
        return out << "GetPortVal(0x" << std::hex << call.port << ", size " << std::dec << int(call.size) << ")";
    case Entry::SetPort:
        return out << "SetPortVal(0x" << std::hex << call.port << ", 0x" << call.value << ", size " << std::dec
                   << int(call.size) << ")";
    }
    return out;
}

} // namespace testdrv
