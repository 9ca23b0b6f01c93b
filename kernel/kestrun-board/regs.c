// SPDX-License-Identifier: GPL-2.0-only
/*
 * Kestrun board I/O: register access. The three registers in I/O space
 * directly; the two of the configuration bank behind the CMOS index/data
 * pair, under the kernel's rtc_lock; or the test board's bytes in memory.
 */
#include <linux/io.h>
#include <linux/mc146818rtc.h>

#include "kb.h"

const u16 kb_reg_address[KB_NREGS] = {
	[KB_LED_STATUS] = KESTRUN_BOARD_REG_LED_STATUS,
	[KB_GPIO] = KESTRUN_BOARD_REG_GPIO,
	[KB_WDT] = KESTRUN_BOARD_REG_WDT,
	[KB_WIRELESS] = KESTRUN_BOARD_REG_WIRELESS,
	[KB_POWER_DELAY] = KESTRUN_BOARD_REG_POWER_DELAY,
};

/* Bits the board drives: a write leaves them as the outside world holds them. */
static const u8 kb_input_bits[KB_NREGS] = {
	[KB_LED_STATUS] = KB_IGNITION,
	[KB_GPIO] = KB_GPI_MASK,
};

static bool kb_is_bank(enum kb_reg reg)
{
	return reg == KB_WIRELESS || reg == KB_POWER_DELAY;
}

/* The bank's index and data accesses, whole under the CMOS code's lock. */
static u8 kb_bank_in(enum kb_reg reg)
{
	u8 val;

	spin_lock(&rtc_lock);
	outb(kb_reg_address[reg], KB_CFG_INDEX);
	val = inb(KB_CFG_DATA);
	spin_unlock(&rtc_lock);
	return val;
}

static void kb_bank_out(enum kb_reg reg, u8 val)
{
	spin_lock(&rtc_lock);
	outb(kb_reg_address[reg], KB_CFG_INDEX);
	outb(val, KB_CFG_DATA);
	spin_unlock(&rtc_lock);
}

static u8 kb_bank_update(enum kb_reg reg, u8 mask, u8 val)
{
	u8 old;

	spin_lock(&rtc_lock);
	outb(kb_reg_address[reg], KB_CFG_INDEX);
	old = inb(KB_CFG_DATA);
	outb(kb_reg_address[reg], KB_CFG_INDEX);
	outb((old & ~mask) | (val & mask), KB_CFG_DATA);
	spin_unlock(&rtc_lock);
	return old;
}

/* The accessors below run under kb->lock. */
static u8 kb_in(struct kestrun_board *kb, enum kb_reg reg)
{
	if (kb->sim) {
		if (reg == KB_WDT)
			kb->sim_wdt_restarts++;
		return kb->sim_regs[reg];
	}
	if (kb_is_bank(reg))
		return kb_bank_in(reg);
	return inb(kb_reg_address[reg]);
}

static void kb_out(struct kestrun_board *kb, enum kb_reg reg, u8 val)
{
	if (kb->sim) {
		u8 inputs = kb_input_bits[reg];

		kb->sim_regs[reg] = (val & ~inputs) | (kb->sim_regs[reg] & inputs);
	} else if (kb_is_bank(reg)) {
		kb_bank_out(reg, val);
	} else {
		outb(val, kb_reg_address[reg]);
	}
}

static u8 kb_update_locked(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u8 val)
{
	u8 old;

	if (!kb->sim && kb_is_bank(reg))
		return kb_bank_update(reg, mask, val);
	old = kb_in(kb, reg);
	kb_out(kb, reg, (old & ~mask) | (val & mask));
	return old;
}

u8 kb_read(struct kestrun_board *kb, enum kb_reg reg)
{
	unsigned long flags;
	u8 val;

	spin_lock_irqsave(&kb->lock, flags);
	val = kb_in(kb, reg);
	spin_unlock_irqrestore(&kb->lock, flags);
	return val;
}

void kb_write(struct kestrun_board *kb, enum kb_reg reg, u8 val)
{
	unsigned long flags;

	spin_lock_irqsave(&kb->lock, flags);
	kb_out(kb, reg, val);
	spin_unlock_irqrestore(&kb->lock, flags);
}

u8 kb_update(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u8 val)
{
	unsigned long flags;
	u8 old;

	spin_lock_irqsave(&kb->lock, flags);
	old = kb_update_locked(kb, reg, mask, val);
	spin_unlock_irqrestore(&kb->lock, flags);
	return old;
}
