// The library's cost per operation, side by side with the same driver calls
// made directly: under one uncontended std::mutex (the floor for a
// thread-safe library), with no lock at all, and under the mutex but behind
// an exported function of another shared library (what any library call
// costs on top); and with the library built without its machine-wide lock,
// with one bare system call beside it (the unit that lock is paid in). And
// the state call beside the five single reads a poller made before it (the
// four inputs and the ignition). Runs against the null driver; bench/run
// prints the ratios.
#include "Kestrun_IO.h"
#include "direct_ops.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The same module the library binds, found by path.
bench::DirectEntries Load_Direct()
{
    void *module = dlopen(NULL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", NULL_DRIVER_PATH, dlerror());
        std::exit(1);
    }
    bench::DirectEntries d{reinterpret_cast<GetPortValFn>(dlsym(module, "GetPortVal")),
                           reinterpret_cast<SetPortValFn>(dlsym(module, "SetPortVal"))};
    Floor_Bind(d.get, d.set);
    return d;
}

// What std::lock_guard needs, doing nothing: its names are the standard's.
struct NoLock {
    void lock() {}   // NOLINT(readability-identifier-naming)
    void unlock() {} // NOLINT(readability-identifier-naming)
};

// The same operations of the library built without the machine-wide lock,
// loaded by path beside the real one.
struct UnlockedLibrary {
    int (*setGpo1)(int);
    int (*readGpi1)();
    int (*powerOnDelayTime)(int);
};

UnlockedLibrary Load_Unlocked()
{
    void *module = dlopen(UNLOCKED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", UNLOCKED_LIBRARY_PATH, dlerror());
        std::exit(1);
    }
    return {reinterpret_cast<int (*)(int)>(dlsym(module, "GPIO_SetGPO_1")),
            reinterpret_cast<int (*)()>(dlsym(module, "GPIO_ReadGPI_1")),
            reinterpret_cast<int (*)(int)>(dlsym(module, "Power_On_Delay_Time"))};
}

} // namespace

// Globals, as the library keeps its entries, so that the compiler reloads the
// entries after every driver call here as it must in the library.
bench::DirectEntries directEntries = Load_Direct();
std::mutex directLock;
NoLock noLock;
UnlockedLibrary unlockedLibrary = Load_Unlocked();

namespace {

[[gnu::noinline]] int Locked_Set_Gpo1(int level) { return bench::Direct_Set_Gpo1(directEntries, directLock, level); }
[[gnu::noinline]] int Unlocked_Set_Gpo1(int level) { return bench::Direct_Set_Gpo1(directEntries, noLock, level); }
[[gnu::noinline]] int Locked_Read_Gpi1() { return bench::Direct_Read_Gpi1(directEntries, directLock); }
[[gnu::noinline]] int Unlocked_Read_Gpi1() { return bench::Direct_Read_Gpi1(directEntries, noLock); }
[[gnu::noinline]] int Locked_Power_On_Delay_Time(int code)
{
    return bench::Direct_Power_On_Delay_Time(directEntries, directLock, code);
}
[[gnu::noinline]] int Unlocked_Power_On_Delay_Time(int code)
{
    return bench::Direct_Power_On_Delay_Time(directEntries, noLock, code);
}

int Unlocked_Lib_Set_Gpo1(int level) { return unlockedLibrary.setGpo1(level); }
int Unlocked_Lib_Read_Gpi1() { return unlockedLibrary.readGpi1(); }
int Unlocked_Lib_Power_On_Delay_Time(int code) { return unlockedLibrary.powerOnDelayTime(code); }

bool Require_Library(benchmark::State &state)
{
    if (Library_Initial() == 1)
        return true;
    state.SkipWithError("the library cannot bind the null driver (run through bench/run)");
    return false;
}

// Outputs alternate between low and high, time codes run through 0..7.
template <int (*Set)(int)> void SetGPO1(benchmark::State &state)
{
    if (!Require_Library(state))
        return;
    int level = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Set(level ^= 1));
}

template <int (*Read)()> void ReadGPI1(benchmark::State &state)
{
    if (!Require_Library(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(Read());
}

template <int (*SetTime)(int)> void PowerOnDelayTime(benchmark::State &state)
{
    if (!Require_Library(state))
        return;
    int code = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(SetTime(code = (code + 1) & 7));
}

// The whole board but the watchdog, as a poller reads it.
void ReadState(benchmark::State &state)
{
    if (!Require_Library(state))
        return;
    Board_State board{};
    board.size = sizeof board;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Board_Read_State(&board, 0));
        benchmark::ClobberMemory();
    }
}

// What a poller of the inputs made before the state call: one read each.
void FiveReads(benchmark::State &state)
{
    if (!Require_Library(state))
        return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GPIO_ReadGPI_1());
        benchmark::DoNotOptimize(GPIO_ReadGPI_2());
        benchmark::DoNotOptimize(GPIO_ReadGPI_3());
        benchmark::DoNotOptimize(GPIO_ReadGPI_4());
        benchmark::DoNotOptimize(LED_Control_GetIgnition());
    }
}

void SystemCall(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
}

} // namespace

BENCHMARK(SetGPO1<GPIO_SetGPO_1>)->Name("SetGPO1_Library");
BENCHMARK(SetGPO1<Unlocked_Lib_Set_Gpo1>)->Name("SetGPO1_LibraryUnlocked");
BENCHMARK(ReadGPI1<Unlocked_Lib_Read_Gpi1>)->Name("ReadGPI1_LibraryUnlocked");
BENCHMARK(PowerOnDelayTime<Unlocked_Lib_Power_On_Delay_Time>)->Name("PowerOnDelayTime_LibraryUnlocked");
BENCHMARK(SystemCall)->Name("SystemCall");
BENCHMARK(SetGPO1<Locked_Set_Gpo1>)->Name("SetGPO1_DirectLocked");
BENCHMARK(SetGPO1<Unlocked_Set_Gpo1>)->Name("SetGPO1_DirectUnlocked");
BENCHMARK(SetGPO1<Floor_Set_Gpo1>)->Name("SetGPO1_SharedLibLocked");
BENCHMARK(ReadGPI1<GPIO_ReadGPI_1>)->Name("ReadGPI1_Library");
BENCHMARK(ReadGPI1<Locked_Read_Gpi1>)->Name("ReadGPI1_DirectLocked");
BENCHMARK(ReadGPI1<Unlocked_Read_Gpi1>)->Name("ReadGPI1_DirectUnlocked");
BENCHMARK(ReadGPI1<Floor_Read_Gpi1>)->Name("ReadGPI1_SharedLibLocked");
BENCHMARK(PowerOnDelayTime<Power_On_Delay_Time>)->Name("PowerOnDelayTime_Library");
BENCHMARK(PowerOnDelayTime<Locked_Power_On_Delay_Time>)->Name("PowerOnDelayTime_DirectLocked");
BENCHMARK(PowerOnDelayTime<Unlocked_Power_On_Delay_Time>)->Name("PowerOnDelayTime_DirectUnlocked");
BENCHMARK(PowerOnDelayTime<Floor_Power_On_Delay_Time>)->Name("PowerOnDelayTime_SharedLibLocked");
BENCHMARK(ReadState)->Name("ReadState_Library");
BENCHMARK(FiveReads)->Name("FiveReads_Library");

BENCHMARK_MAIN();
