/*
 * kb_bench: per-operation costs of the board's two access paths, measured
 * in the virtual machine that bench/kernel/run boots. It does real port
 * I/O, so it refuses to run anywhere but in QEMU.
 *
 *   kb_bench lib LABEL N       the library: a GPO write (GPIO_SetGPO_1) and
 *                              the state call (Board_Read_State), through
 *                              whichever path the library takes
 *   kb_bench raw N             the same register work without the library:
 *                              /dev/kestrun-board (one update call; four
 *                              preads) against ioperm + inb/outb
 *   kb_bench spawn N PROG ARG...  the mean time of a whole run of PROG
 *
 * Each figure is the median of 7 rounds of N operations, in ns per
 * operation; the raw paths run in alternate rounds.
 */
#define _GNU_SOURCE
#include <Kestrun_IO.h>

#include "../../kernel/kestrun-board/uapi/kestrun-board.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define ROUNDS 7

extern char **environ;

static double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values)
{
    qsort(values, ROUNDS, sizeof(values[0]), by_value);
    return values[ROUNDS / 2];
}

/* Port I/O on any other machine could hit the PC's CMOS bank. */
static int in_qemu(void)
{
    char vendor[32] = "";
    FILE *f = fopen("/sys/class/dmi/id/sys_vendor", "r");
    if (f) {
        if (!fgets(vendor, sizeof(vendor), f))
            vendor[0] = '\0';
        fclose(f);
    }
    return strcmp(vendor, "QEMU\n") == 0;
}

static int lib(const char *label, long n)
{
    double gpo[ROUNDS], state[ROUNDS];
    Board_State s;

    if (Library_Initial() != 1) {
        printf("%s: Library_Initial failed: %s\n", label, Library_Last_Error_Text());
        return 1;
    }
    for (int r = 0; r < ROUNDS; r++) {
        double t0 = now_ns();
        for (long i = 0; i < n; i++)
            GPIO_SetGPO_1((int)(i & 1));
        double t1 = now_ns();
        for (long i = 0; i < n; i++) {
            s.size = sizeof(s);
            Board_Read_State(&s, 0);
        }
        double t2 = now_ns();
        gpo[r] = (t1 - t0) / (double)n;
        state[r] = (t2 - t1) / (double)n;
    }
    Library_Release();
    printf("%-8s gpo-write %10.0f ns/op\n", label, median(gpo));
    printf("%-8s state     %10.0f ns/op\n", label, median(state));
    return 0;
}

static unsigned char bank_in(unsigned char reg)
{
    outb(reg, 0x72);
    return inb(0x73);
}

static int raw(long n)
{
    double kgpo[ROUNDS], kstate[ROUNDS], pgpo[ROUNDS], pstate[ROUNDS];
    static const unsigned short regs[] = {0xEE0, 0xEE4, 0xE6, 0xE7};
    volatile unsigned char sink = 0;
    int fd = open(KESTRUN_BOARD_DEVICE, O_RDWR);

    if (fd < 0) {
        perror(KESTRUN_BOARD_DEVICE);
        return 1;
    }
    if (ioperm(0x72, 2, 1) != 0 || ioperm(0xEE0, 6, 1) != 0) {
        perror("ioperm");
        return 1;
    }
    for (int r = 0; r < ROUNDS; r++) {
        struct kestrun_board_update up = {.reg = 0xEE4, .mask = 0x01};
        unsigned char byte;
        double t0 = now_ns();
        for (long i = 0; i < n; i++) {
            up.value = (unsigned char)(i & 1);
            ioctl(fd, KESTRUN_BOARD_IOC_UPDATE, &up);
        }
        double t1 = now_ns();
        for (long i = 0; i < n; i++)
            for (int k = 0; k < 4; k++)
                sink = (unsigned char)(sink + (pread(fd, &byte, 1, regs[k]) == 1 ? byte : 0));
        double t2 = now_ns();
        for (long i = 0; i < n; i++)
            outb((unsigned char)((inb(0xEE4) & ~1u) | (unsigned)(i & 1)), 0xEE4);
        double t3 = now_ns();
        for (long i = 0; i < n; i++)
            sink = (unsigned char)(sink + inb(0xEE0) + inb(0xEE4) + bank_in(0xE6) + bank_in(0xE7));
        double t4 = now_ns();
        kgpo[r] = (t1 - t0) / (double)n;
        kstate[r] = (t2 - t1) / (double)n;
        pgpo[r] = (t3 - t2) / (double)n;
        pstate[r] = (t4 - t3) / (double)n;
    }
    double kg = median(kgpo), ks = median(kstate), pg = median(pgpo), ps = median(pstate);
    printf("raw      gpo-write kernel %8.0f  ports %8.0f ns/op  kernel/ports %5.2fx\n", kg, pg, kg / pg);
    printf("raw      state     kernel %8.0f  ports %8.0f ns/op  kernel/ports %5.2fx\n", ks, ps, ks / ps);
    return 0;
}

static int spawn(long n, char **argv)
{
    double rounds[ROUNDS];
    for (int r = 0; r < ROUNDS; r++) {
        double t0 = now_ns();
        for (long i = 0; i < n; i++) {
            pid_t pid;
            int status;
            if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
                !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "kb_bench: %s failed\n", argv[0]);
                return 1;
            }
        }
        rounds[r] = (now_ns() - t0) / (double)n;
    }
    printf("spawn    %-40s %10.0f us/run\n", argv[0], median(rounds) / 1000.0);
    return 0;
}

int main(int argc, char **argv)
{
    if (!in_qemu()) {
        fprintf(stderr, "kb_bench: runs only in the virtual machine of bench/kernel/run (it does port I/O)\n");
        return 2;
    }
    if (argc == 4 && strcmp(argv[1], "lib") == 0)
        return lib(argv[2], atol(argv[3]));
    if (argc == 3 && strcmp(argv[1], "raw") == 0)
        return raw(atol(argv[2]));
    if (argc >= 4 && strcmp(argv[1], "spawn") == 0)
        return spawn(atol(argv[2]), argv + 3);
    fprintf(stderr, "usage: kb_bench lib LABEL N | raw N | spawn N PROG ARG...\n");
    return 2;
}
