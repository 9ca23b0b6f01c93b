// The driver call sequences of three library operations, written out by hand:
// what the library must cost no more than. Used inline by the benchmark and
// from a shared library of its own (direct_floor), to show what calling into
// any shared library adds.
#pragma once

#include "port_driver.h"

#include <kestrun/board.h>

#include <mutex>

namespace bench {

using namespace kestrun::board;

struct DirectEntries {
    GetPortValFn get;
    SetPortValFn set;
};

inline bool Ok(PortDriverResult result) { return (result & 0xFFu) == 1u; }

template <typename Lock> int Direct_Set_Gpo1(const DirectEntries &d, Lock &lock, int level)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (!Ok(d.get(PORT_GPIO.address, &value, 1)) || (level != 0 && level != 1))
        return 0;
    value = level ? (value | GPO[0].mask) : (value & ~std::uint32_t{GPO[0].mask});
    return Ok(d.set(PORT_GPIO.address, value, 1)) ? 1 : 0;
}

template <typename Lock> int Direct_Read_Gpi1(const DirectEntries &d, Lock &lock)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (!Ok(d.get(PORT_GPIO.address, &value, 1)))
        return -1;
    return GPI[0].In(value) ? 1 : 0;
}

template <typename Lock> int Direct_Power_On_Delay_Time(const DirectEntries &d, Lock &lock, int code)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    const auto index = CFG_REG_POWER_DELAY.number;
    if (!Ok(d.set(PORT_CFG_INDEX.address, index, 1)) || !Ok(d.get(PORT_CFG_DATA.address, &value, 1)))
        return 0;
    if (static_cast<unsigned>(code) > POWER_ON_TIME.Max() || !Ok(d.set(PORT_CFG_INDEX.address, index, 1)))
        return 0;
    value = (value & ~std::uint32_t{POWER_ON_TIME.mask}) | POWER_ON_TIME.Prep(static_cast<unsigned>(code));
    return Ok(d.set(PORT_CFG_DATA.address, value, 1)) ? 1 : 0;
}

} // namespace bench

// The direct_floor library: the locked sequences behind exported functions.
#define FLOOR_API extern "C" __attribute__((visibility("default")))
FLOOR_API void Floor_Bind(GetPortValFn get, SetPortValFn set);
FLOOR_API int Floor_Set_Gpo1(int level);
FLOOR_API int Floor_Read_Gpi1(void);
FLOOR_API int Floor_Power_On_Delay_Time(int code);
