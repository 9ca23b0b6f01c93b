/* SPDX-License-Identifier: GPL-2.0-only WITH Linux-syscall-note */
/*
 * The raw register interface of the kestrun-board driver: the character
 * device /dev/kestrun-board, which gives user space the board's five
 * registers and nothing else.
 *
 * A register is addressed by the file offset:
 *
 *   KESTRUN_BOARD_REG_LED_STATUS  0xEE0  LED mode, ignition sense
 *   KESTRUN_BOARD_REG_GPIO        0xEE4  outputs (low nibble), inputs (high)
 *   KESTRUN_BOARD_REG_WDT         0xEE5  watchdog; a read restarts its count
 *   KESTRUN_BOARD_REG_WIRELESS    0xE6   configuration bank: module power
 *   KESTRUN_BOARD_REG_POWER_DELAY 0xE7   configuration bank: power delays
 *
 * pread() of one byte at a register's offset reads it; pwrite() of one byte
 * writes it. Any other offset, or a count other than one, fails with EINVAL;
 * read()/write() without an offset are refused (ESPIPE). A bank register's
 * index and data accesses are done whole inside the kernel, under the lock
 * the kernel's own CMOS code takes, so they never interleave with another
 * user of the bank.
 *
 * KESTRUN_BOARD_IOC_UPDATE changes some bits of a register in one step under
 * the driver's lock: it reads the register into `old`, then writes
 * (old & ~mask) | (value & mask). A read-modify-write done this way cannot
 * lose a change made meanwhile by the driver's GPIO, watchdog, rfkill or
 * sysfs side, nor by another process. It needs a file open for reading and
 * writing (else EBADF), a register of the five (else EINVAL) and reserved
 * bytes of zero (else EINVAL); any other ioctl fails with ENOTTY.
 */
#ifndef _UAPI_KESTRUN_BOARD_H
#define _UAPI_KESTRUN_BOARD_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define KESTRUN_BOARD_DEVICE "/dev/kestrun-board"

#define KESTRUN_BOARD_REG_LED_STATUS 0xEE0
#define KESTRUN_BOARD_REG_GPIO 0xEE4
#define KESTRUN_BOARD_REG_WDT 0xEE5
#define KESTRUN_BOARD_REG_WIRELESS 0xE6
#define KESTRUN_BOARD_REG_POWER_DELAY 0xE7

struct kestrun_board_update {
	__u16 reg;   /* one of KESTRUN_BOARD_REG_* */
	__u8 mask;   /* the bits to change */
	__u8 value;  /* their new values (bits outside mask are ignored) */
	__u8 old;    /* out: the register as it was before the write */
	__u8 reserved[3]; /* must be zero */
};

#define KESTRUN_BOARD_IOC_MAGIC 'K'
#define KESTRUN_BOARD_IOC_UPDATE _IOWR(KESTRUN_BOARD_IOC_MAGIC, 1, struct kestrun_board_update)

#endif /* _UAPI_KESTRUN_BOARD_H */
