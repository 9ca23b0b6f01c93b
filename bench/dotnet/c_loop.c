/* The C side of the .NET binding's benchmark: the same library calls in a
 * plain C loop, entered once per round from the benchmark, so that its cost
 * per call has no managed transition in it. */
#include <Kestrun_IO.h>
#include <time.h>

__attribute__((visibility("default"))) double Bench_C_Loop(int operation, long count);
__attribute__((visibility("default"))) int Bench_Nothing(int value);

/* A function that does nothing, for the bare cost of a call into native code. */
int Bench_Nothing(int value) { return value; }

/* Called through a pointer the compiler cannot see through, as a call into
 * another library is made. */
static int (*volatile nothing)(int) = Bench_Nothing;

static double Now_Ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Nanoseconds per call of operation 0 GPIO_SetGPO_1, 1 GPIO_ReadGPI_1,
 * 2 Board_Read_State, 3 a function that does nothing; a negative value when
 * a call failed. */
double Bench_C_Loop(int operation, long count)
{
    Board_State state = {.size = sizeof state};
    int ok = 1;
    const double start = Now_Ns();
    for (long i = 0; i < count; i++) {
        switch (operation) {
        case 0: ok &= GPIO_SetGPO_1((int)(i & 1)); break;
        case 1: ok &= GPIO_ReadGPI_1() >= 0; break;
        case 2: ok &= Board_Read_State(&state, 0); break;
        default: ok &= nothing(1); break;
        }
    }
    const double elapsed = Now_Ns() - start;
    return ok ? elapsed / (double)count : -1.0;
}
