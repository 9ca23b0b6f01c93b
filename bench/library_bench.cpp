// The library's cost per operation, side by side with the same driver calls
// made directly: under one uncontended std::mutex (the floor for a
// thread-safe library) and with no lock at all. Runs against the null driver;
// bench/run prints the ratios.
#include "Kestrun_IO.h"
#include "port_driver.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Direct {
    GetPortValFn get;
    SetPortValFn set;
};

// The same module the library binds, found by path. Kept in a global, as the
// library keeps its entries, so that the compiler reloads the entries after
// every call here as it must in the library.
Direct loadDirect()
{
    return [] {
        void *module = dlopen(NULL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", NULL_DRIVER_PATH, dlerror());
            std::exit(1);
        }
        return Direct{reinterpret_cast<GetPortValFn>(dlsym(module, "GetPortVal")),
                      reinterpret_cast<SetPortValFn>(dlsym(module, "SetPortVal"))};
    }();
}

} // namespace

Direct directEntries = loadDirect();

namespace {

Direct &direct() { return directEntries; }

std::mutex directLock;

struct NoLock {
    void lock() {}
    void unlock() {}
};
NoLock noLock;

template <typename Lock> [[gnu::noinline]] int directSetGpo1(Lock &lock, int level)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if ((direct().get(0xEE4, &value, 1) & 0xFF) != 1 || (level != 0 && level != 1))
        return 0;
    value = level ? (value | 0x01) : (value & ~0x01u);
    return (direct().set(0xEE4, value, 1) & 0xFF) == 1;
}

template <typename Lock> [[gnu::noinline]] int directReadGpi1(Lock &lock)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if ((direct().get(0xEE4, &value, 1) & 0xFF) != 1)
        return -1;
    return (value >> 4) & 1;
}

template <typename Lock> [[gnu::noinline]] int directPowerOnDelayTime(Lock &lock, int code)
{
    std::lock_guard guard(lock);
    std::uint32_t value = 0;
    if ((direct().set(0x72, 0xE7, 1) & 0xFF) != 1 || (direct().get(0x73, &value, 1) & 0xFF) != 1)
        return 0;
    if (static_cast<unsigned>(code) > 7 || (direct().set(0x72, 0xE7, 1) & 0xFF) != 1)
        return 0;
    value = (value & ~0x38u) | (static_cast<unsigned>(code) << 3);
    return (direct().set(0x73, value, 1) & 0xFF) == 1;
}

void requireLibrary(benchmark::State &state)
{
    if (Library_Initial() != 1)
        state.SkipWithError("the library cannot bind the null driver (run through bench/run)");
}

void SetGPO1_Library(benchmark::State &state)
{
    requireLibrary(state);
    int level = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(GPIO_SetGPO_1(level ^= 1));
}
void SetGPO1_DirectLocked(benchmark::State &state)
{
    int level = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(directSetGpo1(directLock, level ^= 1));
}
void SetGPO1_DirectUnlocked(benchmark::State &state)
{
    int level = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(directSetGpo1(noLock, level ^= 1));
}

void ReadGPI1_Library(benchmark::State &state)
{
    requireLibrary(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(GPIO_ReadGPI_1());
}
void ReadGPI1_DirectLocked(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(directReadGpi1(directLock));
}
void ReadGPI1_DirectUnlocked(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(directReadGpi1(noLock));
}

void PowerOnDelayTime_Library(benchmark::State &state)
{
    requireLibrary(state);
    int code = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Power_On_Delay_Time(code = (code + 1) & 7));
}
void PowerOnDelayTime_DirectLocked(benchmark::State &state)
{
    int code = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(directPowerOnDelayTime(directLock, code = (code + 1) & 7));
}
void PowerOnDelayTime_DirectUnlocked(benchmark::State &state)
{
    int code = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(directPowerOnDelayTime(noLock, code = (code + 1) & 7));
}

} // namespace

BENCHMARK(SetGPO1_Library);
BENCHMARK(SetGPO1_DirectLocked);
BENCHMARK(SetGPO1_DirectUnlocked);
BENCHMARK(ReadGPI1_Library);
BENCHMARK(ReadGPI1_DirectLocked);
BENCHMARK(ReadGPI1_DirectUnlocked);
BENCHMARK(PowerOnDelayTime_Library);
BENCHMARK(PowerOnDelayTime_DirectLocked);
BENCHMARK(PowerOnDelayTime_DirectUnlocked);

BENCHMARK_MAIN();
