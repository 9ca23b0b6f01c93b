/* Blink an output: high, then low, a number of times.
 *
 *   blink [OUTPUT [TIMES [PERIOD_MS]]]
 *
 * OUTPUT 1..4 (GPO1..GPO4, default 1), TIMES blinks (default 10), each
 * PERIOD_MS long, half high and half low (default 500). The output is left
 * low. Exit status 0 when every write succeeded, 1 otherwise, 2 for a bad
 * argument. */
#include <Kestrun_IO.h>

#include "pause.h"

#include <stdio.h>
#include <stdlib.h>

static int (*const SET_OUTPUT[])(int) = {GPIO_SetGPO_1, GPIO_SetGPO_2, GPIO_SetGPO_3, GPIO_SetGPO_4};

static long Argument(int argc, char **argv, int index, long fallback, long low, long high)
{
    char *end;
    long value;
    if (index >= argc)
        return fallback;
    value = strtol(argv[index], &end, 10);
    if (*argv[index] == '\0' || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "blink: '%s' is not a number from %ld to %ld\n", argv[index], low, high);
        exit(2);
    }
    return value;
}

static int Fail(long output)
{
    fprintf(stderr, "blink: cannot set GPO%ld: %s\n", output, Library_Last_Error_Text());
    Library_Release();
    return 1;
}

int main(int argc, char **argv)
{
    const long output = Argument(argc, argv, 1, 1, 1, 4);
    const long times = Argument(argc, argv, 2, 10, 1, 1000000);
    const long period = Argument(argc, argv, 3, 500, 2, 3600000);
    int (*const set)(int) = SET_OUTPUT[output - 1];
    long i;

    /* Each call reads the register and writes it back with one bit
     * changed: the other outputs stay as they are. */
    for (i = 0; i < times; i++) {
        if (!set(1))
            return Fail(output);
        Pause_Ms((unsigned long)(period / 2));
        if (!set(0))
            return Fail(output);
        Pause_Ms((unsigned long)(period - period / 2));
    }
    printf("GPO%ld blinked %ld times\n", output, times);
    Library_Release();
    return 0;
}
