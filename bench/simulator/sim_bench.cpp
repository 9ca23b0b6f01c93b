// Port accesses per second through whichever driver module LD_LIBRARY_PATH
// gives (bench/simulator/run runs it once on the simulator, once on the null
// driver, and several copies at once on the simulator): the driver's entries
// called directly, and one library operation on top of them.
#include "Kestrun_IO.h"
#include "port_driver.h"

#include <kestrun/board.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Driver {
    GetPortValFn get = nullptr;
    SetPortValFn set = nullptr;
};

// The module the library binds too: the same name, the same search.
Driver &The_Driver()
{
    static Driver entries = [] {
        void *module = dlopen("libWinIo32.so", RTLD_NOW | RTLD_LOCAL);
        auto init = module ? reinterpret_cast<InitializeWinIoFn>(dlsym(module, "InitializeWinIo")) : nullptr;
        if (init == nullptr || (init() & 0xFF) != 1) {
            std::fprintf(stderr, "sim_bench: no working libWinIo32.so in LD_LIBRARY_PATH\n");
            std::exit(1);
        }
        return Driver{reinterpret_cast<GetPortValFn>(dlsym(module, "GetPortVal")),
                      reinterpret_cast<SetPortValFn>(dlsym(module, "SetPortVal"))};
    }();
    return entries;
}

void GetPortVal(benchmark::State &state)
{
    const auto get = The_Driver().get;
    std::uint32_t value = 0;
    for (auto _ : state) {
        get(kestrun::board::PORT_GPIO.address, &value, 1);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetPortVal);
BENCHMARK(GetPortVal)->Threads(2)->UseRealTime();

void SetPortVal(benchmark::State &state)
{
    const auto set = The_Driver().set;
    std::uint32_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(set(kestrun::board::PORT_GPIO.address, ++value & kestrun::board::GPO_MASK, 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SetPortVal);

// One read and one write of the GPIO register, with the library's lock around them.
void Library_SetGPO1(benchmark::State &state)
{
    if (Library_Initial() != 1) {
        state.SkipWithError("Library_Initial failed");
        return;
    }
    int level = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(GPIO_SetGPO_1(level ^= 1));
    state.SetItemsProcessed(state.iterations() * 2);
    Library_Release();
}
BENCHMARK(Library_SetGPO1);

} // namespace

BENCHMARK_MAIN();
