// A poller of the board's inputs in its two ways, for bench/tools/poll-cost
// to set side by side with kestrun-io watch: `five` reads the four inputs and
// the ignition one call each, as watch did before the state call; `state`
// reads the board with one Board_Read_State. Both poll every INTERVAL_MS on
// the monotonic clock until SIGINT or SIGTERM, or POLLS polls when given (to
// measure the cost of starting and ending it).
//   poll_loop five|state INTERVAL_MS [POLLS]
#include "Kestrun_IO.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile std::sig_atomic_t stopped = 0;

void Stop(int) { stopped = 1; }

bool Read_Five()
{
    int (*const reads[])() = {GPIO_ReadGPI_1, GPIO_ReadGPI_2, GPIO_ReadGPI_3, GPIO_ReadGPI_4, LED_Control_GetIgnition};
    bool ok = true;
    for (const auto read : reads)
        ok = read() >= 0 && ok;
    return ok;
}

bool Read_State()
{
    Board_State state{};
    state.size = sizeof state;
    return Board_Read_State(&state, 0) == 1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool five = argc >= 3 && std::strcmp(argv[1], "five") == 0;
    if (argc < 3 || argc > 4 || (!five && std::strcmp(argv[1], "state") != 0) || std::atol(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: poll_loop five|state INTERVAL_MS [POLLS]\n");
        return 2;
    }
    const long polls = argc == 4 ? std::atol(argv[3]) : -1;
    const long intervalNs = std::atol(argv[2]) * 1'000'000L;
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (Library_Initial() != 1) {
        std::fprintf(stderr, "poll_loop: %s\n", Library_Last_Error_Text());
        return 1;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    int status = 0;
    for (long poll = 1; stopped == 0; ++poll) {
        if (!(five ? Read_Five() : Read_State())) {
            std::fprintf(stderr, "poll_loop: %s\n", Library_Last_Error_Text());
            status = 1;
            break;
        }
        if (poll == polls)
            break;
        next.tv_nsec += intervalNs;
        next.tv_sec += next.tv_nsec / 1'000'000'000L;
        next.tv_nsec %= 1'000'000'000L;
        // A signal cuts the sleep short (no SA_RESTART), and the loop ends.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    Library_Release();
    return status;
}
