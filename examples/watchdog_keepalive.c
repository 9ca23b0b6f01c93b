/* Keep the board's watchdog from resetting it, as a program's main loop
 * would: arm it with a 32 s time-out, restart its count every INTERVAL_MS,
 * and disarm it before leaving.
 *
 *   watchdog_keepalive [ROUNDS [INTERVAL_MS]]
 *
 * ROUNDS restarts (default 0: until SIGINT or SIGTERM), INTERVAL_MS apart
 * (default 10000, well inside the time-out). A program that hangs stops
 * restarting the count, and the board resets 32 s later. Exit status 0
 * after disarming, 1 when an access failed (the watchdog may then be
 * armed), 2 for a bad argument. */
#include <Kestrun_IO.h>

#include "pause.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static volatile sig_atomic_t stopRequested = 0;

static void Stop(int signalNumber)
{
    (void)signalNumber;
    stopRequested = 1;
}

static long Argument(int argc, char **argv, int index, long fallback, long low, long high)
{
    char *end;
    long value;
    if (index >= argc)
        return fallback;
    value = strtol(argv[index], &end, 10);
    if (*argv[index] == '\0' || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "watchdog_keepalive: '%s' is not a number from %ld to %ld\n", argv[index], low, high);
        exit(2);
    }
    return value;
}

static int Fail(const char *what)
{
    fprintf(stderr, "watchdog_keepalive: %s: %s\n", what, Library_Last_Error_Text());
    Library_Release();
    return 1;
}

int main(int argc, char **argv)
{
    const long rounds = Argument(argc, argv, 1, 0, 0, 1000000000);
    const long interval = Argument(argc, argv, 2, 10000, 1, 16000);
    long done = 0;

    signal(SIGINT, Stop);
    signal(SIGTERM, Stop);

    /* The time-out first, then the enable bit: armed, the watchdog counts
     * with the time-out it has. */
    if (!WDT_Time_Setting(KESTRUN_IO_WDT_32S) || !WDT_Switch(1))
        return Fail("cannot arm the watchdog");
    while (!stopRequested && (rounds == 0 || done < rounds)) {
        Pause_Ms((unsigned long)interval);
        if (!WDT_Clear_Timer())
            return Fail("cannot restart the watchdog's count");
        done++;
    }
    if (!WDT_Switch(0))
        return Fail("cannot disarm the watchdog");
    printf("watchdog kept alive %ld times, now disarmed\n", done);
    Library_Release();
    return 0;
}
