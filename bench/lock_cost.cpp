// One operation's cost with each kind of the board's lock (board_lock.h):
// the kernel's, where other users share the lock file; the robust mutex,
// where only its owner writes it; and none (the library built without the
// lock), each over a driver whose accesses take nothing (the null driver's
// floor) and about a microsecond each (the board's). bench/machine-lock
// prints the ratios.
#include "Kestrun_IO.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Operations {
    int (*initial)();
    void (*release)();
    int (*setGpo1)(int);
    int (*powerOnDelayTime)(int);
};

Operations Load_Unlocked()
{
    void *module = dlopen(UNLOCKED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", UNLOCKED_LIBRARY_PATH, dlerror());
        std::exit(1);
    }
    return {reinterpret_cast<int (*)()>(dlsym(module, "Library_Initial")),
            reinterpret_cast<void (*)()>(dlsym(module, "Library_Release")),
            reinterpret_cast<int (*)(int)>(dlsym(module, "GPIO_SetGPO_1")),
            reinterpret_cast<int (*)(int)>(dlsym(module, "Power_On_Delay_Time"))};
}

const Operations locked{Library_Initial, Library_Release, GPIO_SetGPO_1, Power_On_Delay_Time};
const Operations unlocked = Load_Unlocked();

enum class Lock { Kernel, Mutex, None };
std::string folder;

// Starts the library afresh on the lock of that kind, the driver's accesses
// taking `accessNs` each.
bool Start(Lock lock, long accessNs)
{
    locked.release();
    unlocked.release();
    setenv("KESTRUN_BENCH_ACCESS_NS", std::to_string(accessNs).c_str(), 1);
    const std::string path = folder + (lock == Lock::Kernel ? "/shared.lock" : "/private.lock");
    setenv("KESTRUN_IO_LOCK", path.c_str(), 1);
    const Operations &library = lock == Lock::None ? unlocked : locked;
    if (library.initial() != 1)
        return false;
    // The library makes its lock file its owner's alone; one its group may
    // write too is the kernel's to lock.
    if (lock == Lock::Kernel && chmod(path.c_str(), 0660) != 0)
        return false;
    library.release();
    return library.initial() == 1;
}

void Operation(benchmark::State &state, Lock lock, long accessNs, bool bank)
{
    if (!Start(lock, accessNs)) {
        state.SkipWithError("the library cannot start on the spinning driver (run through bench/machine-lock)");
        return;
    }
    const Operations &library = lock == Lock::None ? unlocked : locked;
    int value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bank ? library.powerOnDelayTime(value = (value + 1) & 7)
                                      : library.setGpo1(value ^= 1));
}

} // namespace

int main(int argc, char **argv)
{
    char name[] = "/tmp/kestrun-lock-cost-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return 1;
    folder = name;
    for (const bool bank : {false, true})
        for (const long accessNs : {0L, 1000L})
            for (const auto &[lock, word] :
                 {std::pair{Lock::Kernel, "kernel"}, {Lock::Mutex, "mutex"}, {Lock::None, "none"}})
                benchmark::RegisterBenchmark(
                    (std::string(bank ? "PowerOnDelayTime" : "SetGPO1") + "/access:" + std::to_string(accessNs) +
                     "/lock:" + word)
                        .c_str(),
                    [lock, accessNs, bank](benchmark::State &state) { Operation(state, lock, accessNs, bank); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    locked.release();
    unlocked.release();
    for (const char *file : {"/shared.lock", "/private.lock"})
        unlink((folder + file).c_str());
    rmdir(folder.c_str());
    return 0;
}
