/* Wait for the ignition to go off, as a program that shuts down with the
 * vehicle does.
 *
 *   wait_ignition_off [POLL_MS]
 *
 * Reads the ignition sense every POLL_MS milliseconds (default 1000) and
 * ends when it reads off. Exit status 0 when the ignition is off, 1 when it
 * cannot be read, 2 for a bad argument. */
#include <Kestrun_IO.h>

#include "pause.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    unsigned long poll = 1000;
    int ignition;

    if (argc > 1) {
        char *end;
        const long value = strtol(argv[1], &end, 10);
        if (*argv[1] == '\0' || *end != '\0' || value < 1 || value > 3600000) {
            fprintf(stderr, "wait_ignition_off: '%s' is not a number of milliseconds from 1 to 3600000\n", argv[1]);
            return 2;
        }
        poll = (unsigned long)value;
    }

    ignition = LED_Control_GetIgnition();
    if (ignition == 1) {
        printf("ignition on: waiting for it to go off\n");
        fflush(stdout);
    }
    while (ignition == 1) {
        Pause_Ms(poll);
        ignition = LED_Control_GetIgnition();
    }
    if (ignition < 0) {
        fprintf(stderr, "wait_ignition_off: cannot read the ignition: %s\n", Library_Last_Error_Text());
        Library_Release();
        return 1;
    }
    printf("ignition off\n");
    Library_Release();
    return 0;
}
