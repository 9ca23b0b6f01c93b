/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Kestrun board I/O: what the driver's parts share. The board's five
 * registers, named once, the device's state, and the accessors every
 * interface goes through (regs.c), under one lock.
 */
#ifndef KB_H
#define KB_H

#include <linux/bits.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/gpio/driver.h>
#include <linux/miscdevice.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/watchdog.h>

#include "uapi/kestrun-board.h"

#define KB_NAME "kestrun-board"

/* The configuration bank: the register's number to the index port, then
 * its byte through the data port.
 */
#define KB_CFG_INDEX 0x72
#define KB_CFG_DATA 0x73
#define KB_PORTS_START KESTRUN_BOARD_REG_LED_STATUS
#define KB_PORTS_LEN (KESTRUN_BOARD_REG_WDT - KESTRUN_BOARD_REG_LED_STATUS + 1)

/* 0xEE0 */
#define KB_LED_MODE BIT(1)
#define KB_IGNITION BIT(2)
/* 0xEE4: outputs in the low nibble, inputs in the high one */
#define KB_GPO_MASK GENMASK(3, 0)
#define KB_GPI_MASK GENMASK(7, 4)
#define KB_GPI_SHIFT 4
/* 0xEE5: the board restarts the count on every read of this register */
#define KB_WDT_TIMEOUT GENMASK(2, 0)
#define KB_WDT_ENABLE BIT(3)
#define KB_WDT_MAX_CODE 7
/* 0xE6 */
#define KB_WWAN_POWER BIT(0)
#define KB_WLAN_POWER BIT(1)
/* 0xE7: the codes run off-low/on-high, the enables the other way */
#define KB_POWER_OFF_TIME GENMASK(2, 0)
#define KB_POWER_ON_TIME GENMASK(5, 3)
#define KB_POWER_OFF_ENABLE BIT(6)
#define KB_POWER_ON_ENABLE BIT(7)

enum kb_reg {
	KB_LED_STATUS,
	KB_GPIO,
	KB_WDT,
	KB_WIRELESS,
	KB_POWER_DELAY,
	KB_NREGS,
};

extern const u16 kb_reg_address[KB_NREGS];

struct kb_dbg_reg {
	struct kestrun_board *kb;
	enum kb_reg reg;
};

struct kestrun_board {
	struct device *dev;
	/* Every register access, whichever interface it comes from. */
	spinlock_t lock;
	bool sim;
	u8 sim_regs[KB_NREGS];
	u64 sim_wdt_restarts;
	struct gpio_chip gpio;
	struct watchdog_device wdd;
	struct kb_radio {
		struct kestrun_board *kb;
		u8 power;
	} radios[2];
	struct miscdevice misc;
	struct dentry *debugfs;
	struct kb_dbg_reg dbg_regs[KB_NREGS];
};

/* regs.c: one register access each, whole under kb->lock. */
u8 kb_read(struct kestrun_board *kb, enum kb_reg reg);
void kb_write(struct kestrun_board *kb, enum kb_reg reg, u8 val);
/* Changes the bits of mask to those of val in one step; returns the old byte. */
u8 kb_update(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u8 val);

/* The kernel's interfaces to the board, each set up on the device for its life. */
int kb_gpio_init(struct kestrun_board *kb);
int kb_wdt_init(struct kestrun_board *kb);
int kb_rfkill_init(struct kestrun_board *kb);
int kb_misc_init(struct kestrun_board *kb);
int kb_debugfs_init(struct kestrun_board *kb);
/* settings.c: the LED mode and the power delays in sysfs. */
extern const struct attribute_group *kb_groups[];

#endif /* KB_H */
