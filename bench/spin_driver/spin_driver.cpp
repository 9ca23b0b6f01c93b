// A driver whose every port access takes about as long as one on the board:
// an I/O cycle on the board's LPC bus is about a microsecond, spent here
// spinning. KESTRUN_BENCH_ACCESS_NS, read at each start, sets it (0: the null
// driver's nothing), so that one run measures both side by side.
#include "port_driver.h"

#include <chrono>
#include <cstdlib>

namespace {

std::chrono::nanoseconds accessTime{1000};

void Access()
{
    if (accessTime.count() == 0)
        return;
    const auto until = std::chrono::steady_clock::now() + accessTime;
    while (std::chrono::steady_clock::now() < until) {}
}

} // namespace

extern "C" {
PortDriverResult InitializeWinIo(void)
{
    if (const char *ns = std::getenv("KESTRUN_BENCH_ACCESS_NS"); ns != nullptr)
        accessTime = std::chrono::nanoseconds(std::strtoll(ns, nullptr, 10));
    return 1;
}
PortDriverResult ShutdownWinIo(void) { return 1; }
PortDriverResult GetPortVal(uint16_t, uint32_t *value, uint8_t)
{
    Access();
    *value = 0;
    return 1;
}
PortDriverResult SetPortVal(uint16_t, uint32_t, uint8_t)
{
    Access();
    return 1;
}
}
