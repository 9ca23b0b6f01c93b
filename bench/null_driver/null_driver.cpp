// A driver that does nothing and always succeeds: the benchmark's floor.
#include "port_driver.h"

extern "C" {
PortDriverResult InitializeWinIo(void) { return 1; }
PortDriverResult ShutdownWinIo(void) { return 1; }
PortDriverResult GetPortVal(uint16_t, uint32_t *value, uint8_t)
{
    *value = 0;
    return 1;
}
PortDriverResult SetPortVal(uint16_t, uint32_t, uint8_t) { return 1; }
}
