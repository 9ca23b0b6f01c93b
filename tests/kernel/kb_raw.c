/*
 * kb_raw: the raw register interface of /dev/kestrun-board, one call per
 * command, for the tests that run in the virtual machine.
 *
 *   kb_raw read REG [COUNT]      pread of COUNT (1) bytes at REG: prints 0xNN
 *   kb_raw write REG VALUE [COUNT]
 *   kb_raw update REG MASK VALUE [RESERVED] [rdonly|wronly]: prints the old byte
 *   kb_raw plain-read            read() at the file's own position
 *   kb_raw hammer REG BIT N [KEEP_MASK KEEP_VALUE]
 *        toggles BIT of REG N times with the update call, and fails when a
 *        change of its own was lost or the bits of KEEP_MASK ever differ
 *        from KEEP_VALUE (another register's value written into this one)
 *   kb_raw ioperm                asks for the board's ports (and gives them
 *                                back at once: no port is touched): prints ok
 *   kb_raw watchdog DEV ACTION...  opens the watchdog device, then in order:
 *        timeout=N (set it; prints "timeout T", the time-out it became),
 *        ping, magic (writes the magic close character); closes it at the end
 *
 * A failed call prints "error: ENAME" and exits with 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/watchdog.h>

#include "../../kernel/kestrun-board/uapi/kestrun-board.h"

static int fail(void)
{
    const char *name = strerrorname_np(errno);
    printf("error: %s\n", name ? name : "unknown");
    return 1;
}

static unsigned long number(const char *text)
{
    char *end;
    unsigned long value = strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0') {
        fprintf(stderr, "kb_raw: not a number: %s\n", text);
        exit(2);
    }
    return value;
}

static int open_device(int flags)
{
    int fd = open(KESTRUN_BOARD_DEVICE, flags);
    if (fd < 0) {
        fail();
        exit(1);
    }
    return fd;
}

static int update(int fd, unsigned reg, unsigned mask, unsigned value, unsigned reserved, unsigned *old)
{
    struct kestrun_board_update up = {.reg = (__u16)reg, .mask = (__u8)mask, .value = (__u8)value};
    up.reserved[1] = (__u8)reserved;
    if (ioctl(fd, KESTRUN_BOARD_IOC_UPDATE, &up) != 0)
        return -1;
    *old = up.old;
    return 0;
}

static int hammer(int fd, int argc, char **argv)
{
    unsigned reg = (unsigned)number(argv[2]), bit = (unsigned)number(argv[3]);
    unsigned long n = number(argv[4]), lost = 0, foreign = 0;
    unsigned keep_mask = argc > 6 ? (unsigned)number(argv[5]) : 0;
    unsigned keep_value = argc > 6 ? (unsigned)number(argv[6]) : 0;
    unsigned old, want, had = 0;

    if (update(fd, reg, bit, 0, 0, &old) != 0)
        return fail();
    for (unsigned long i = 1; i <= n; i++) {
        want = (i & 1) ? bit : 0;
        if (update(fd, reg, bit, want, 0, &old) != 0)
            return fail();
        lost += (old & bit) != had;
        foreign += (old & keep_mask) != keep_value;
        had = want;
    }
    if (lost || foreign) {
        printf("reg %#x bit %#x: %lu changes lost, %lu foreign values in %lu updates\n", reg, bit, lost, foreign, n);
        return 1;
    }
    return 0;
}

static int watchdog(int argc, char **argv)
{
    int fd = open(argv[2], O_WRONLY);
    if (fd < 0)
        return fail();
    for (int i = 3; i < argc; i++) {
        int value = 0;
        if (strncmp(argv[i], "timeout=", 8) == 0) {
            value = (int)number(argv[i] + 8);
            if (ioctl(fd, WDIOC_SETTIMEOUT, &value) != 0)
                return fail();
            printf("timeout %d\n", value);
        } else if (strcmp(argv[i], "ping") == 0) {
            if (ioctl(fd, WDIOC_KEEPALIVE, &value) != 0)
                return fail();
        } else if (strcmp(argv[i], "magic") == 0) {
            if (write(fd, "V", 1) != 1)
                return fail();
        } else {
            fprintf(stderr, "kb_raw: unknown watchdog action %s\n", argv[i]);
            return 2;
        }
    }
    if (close(fd) != 0)
        return fail();
    return 0;
}

int main(int argc, char **argv)
{
    const char *cmd = argc > 1 ? argv[1] : "";
    unsigned char byte;
    unsigned char buf[2] = {0, 0};
    unsigned old;
    int fd;

    if (strcmp(cmd, "read") == 0 && argc >= 3) {
        size_t count = argc > 3 ? number(argv[3]) : 1;
        fd = open_device(O_RDONLY);
        if (pread(fd, buf, count > 2 ? 2 : count, (off_t)number(argv[2])) < 0)
            return fail();
        printf("0x%02x\n", buf[0]);
        return 0;
    }
    if (strcmp(cmd, "write") == 0 && argc >= 4) {
        size_t count = argc > 4 ? number(argv[4]) : 1;
        fd = open_device(O_WRONLY);
        buf[0] = buf[1] = (unsigned char)number(argv[3]);
        if (pwrite(fd, buf, count > 2 ? 2 : count, (off_t)number(argv[2])) < 0)
            return fail();
        return 0;
    }
    if (strcmp(cmd, "update") == 0 && argc >= 5) {
        const char *mode = argc > 6 ? argv[6] : "";
        fd = open_device(strcmp(mode, "rdonly") == 0 ? O_RDONLY : strcmp(mode, "wronly") == 0 ? O_WRONLY : O_RDWR);
        if (update(fd, (unsigned)number(argv[2]), (unsigned)number(argv[3]), (unsigned)number(argv[4]),
                   argc > 5 ? (unsigned)number(argv[5]) : 0, &old) != 0)
            return fail();
        printf("0x%02x\n", old);
        return 0;
    }
    if (strcmp(cmd, "plain-read") == 0) {
        fd = open_device(O_RDONLY);
        if (read(fd, &byte, 1) < 0)
            return fail();
        printf("0x%02x\n", byte);
        return 0;
    }
    if (strcmp(cmd, "hammer") == 0 && argc >= 5) {
        fd = open_device(O_RDWR);
        return hammer(fd, argc, argv);
    }
    if (strcmp(cmd, "ioperm") == 0) {
        if (ioperm(KESTRUN_BOARD_REG_LED_STATUS, 6, 1) != 0)
            return fail();
        ioperm(KESTRUN_BOARD_REG_LED_STATUS, 6, 0);
        printf("ok\n");
        return 0;
    }
    if (strcmp(cmd, "watchdog") == 0 && argc >= 3)
        return watchdog(argc, argv);
    fprintf(stderr, "usage: kb_raw read|write|update|plain-read|hammer|watchdog ... (see the source)\n");
    return 2;
}
