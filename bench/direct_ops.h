// The driver call sequences of three library operations, written out by hand:
// what the library must cost no more than. Used inline by the benchmark and
// from a shared library of its own (direct_floor), to show what calling into
// any shared library adds.
#pragma once

#include "port_driver.h"

#include <mutex>

namespace bench {

struct DirectEntries {
    GetPortValFn get;
    SetPortValFn set;
};

inline bool ok(PortDriverResult result) { return (result & 0xFFu) == 1u; }

template <typename Lock> int directSetGpo1(const DirectEntries &d, Lock &lock, int level)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (!ok(d.get(0xEE4, &value, 1)) || (level != 0 && level != 1))
        return 0;
    value = level ? (value | 0x01u) : (value & ~0x01u);
    return ok(d.set(0xEE4, value, 1)) ? 1 : 0;
}

template <typename Lock> int directReadGpi1(const DirectEntries &d, Lock &lock)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (!ok(d.get(0xEE4, &value, 1)))
        return -1;
    return (value >> 4) & 1;
}

template <typename Lock> int directPowerOnDelayTime(const DirectEntries &d, Lock &lock, int code)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if (!ok(d.set(0x72, 0xE7, 1)) || !ok(d.get(0x73, &value, 1)))
        return 0;
    if (static_cast<unsigned>(code) > 7 || !ok(d.set(0x72, 0xE7, 1)))
        return 0;
    value = (value & ~0x38u) | (static_cast<unsigned>(code) << 3);
    return ok(d.set(0x73, value, 1)) ? 1 : 0;
}

} // namespace bench

// The direct_floor library: the locked sequences behind exported functions.
#define FLOOR_API extern "C" __attribute__((visibility("default")))
FLOOR_API void floor_bind(GetPortValFn get, SetPortValFn set);
FLOOR_API int floor_SetGPO1(int level);
FLOOR_API int floor_ReadGPI1(void);
FLOOR_API int floor_PowerOnDelayTime(int code);
