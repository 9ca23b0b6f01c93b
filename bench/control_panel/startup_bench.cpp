// Start-up of the control panel against a minimal Qt dialog program: each
// iteration starts the program and waits until it has shown its window and
// ended. Both run on the offscreen platform with the same environment; the
// panel also starts the library on the simulated board, as it does for real.
// bench/control_panel/run prints the ratio.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

// Starts the program and waits for it; returns the CPU time it used, in ms,
// which a busy machine disturbs less than the wall-clock time.
double Run_Once(benchmark::State &state, const char *program)
{
    char *argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("cannot start the program");
        return 0;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("the program did not show its window");
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void Startup(benchmark::State &state, const char *program)
{
    double cpu = 0;
    for (auto _ : state)
        cpu += Run_Once(state, program);
    state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_PanelStartup(benchmark::State &state) { Startup(state, PANEL_STARTUP); }
void BM_MinimalDialogStartup(benchmark::State &state) { Startup(state, MINIMAL_DIALOG); }

// bench/control_panel/run interleaves the repetitions of both at random, so
// that a slow spell of the machine hits both alike.
BENCHMARK(BM_MinimalDialogStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PanelStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    // A board of our own, and the simulator's driver where the library
    // looks first: what `kestrun-sim run` sets up.
    char stateDir[] = "/tmp/kestrun-panel-bench-XXXXXX";
    if (mkdtemp(stateDir) == nullptr)
        return 1;
    const std::string state = std::string(stateDir) + "/board.state";
    setenv("KESTRUN_SIM_STATE", state.c_str(), 1);
    setenv("LD_LIBRARY_PATH", SIM_DRIVER_DIR, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(state.c_str());
    std::remove(stateDir);
    return 0;
}
