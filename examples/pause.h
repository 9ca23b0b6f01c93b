/* A pause of some milliseconds, on Linux and on Windows: the one thing the
 * examples need beyond the library and standard C. */
#ifndef EXAMPLES_PAUSE_H
#define EXAMPLES_PAUSE_H

#if defined(_WIN32)
#include <windows.h>
static void Pause_Ms(unsigned long ms) { Sleep(ms); }
#else
#include <time.h>
static void Pause_Ms(unsigned long ms)
{
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000);
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    /* A signal cuts the pause short; the caller's loop checks for it. */
    nanosleep(&left, NULL);
}
#endif

#endif
