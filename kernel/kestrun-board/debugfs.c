// SPDX-License-Identifier: GPL-2.0-only
/*
 * Kestrun board I/O: debugfs kestrun-board/, the test board's (sim=1)
 * inputs, its registers' bytes and the count of watchdog restarts.
 */
#include <linux/debugfs.h>
#include <linux/kernel.h>

#include "kb.h"

// Lets a test drive and inspect the simulated board through debugfs. Each handler works directly
// on sim_regs or the restart count under kb->lock, so a read of 0xee5 here does not count as a
// watchdog restart. The gpi and ignition files share one pair of masked helpers, and
// kb_debugfs_init ties every file to its handlers and registers their removal.
static int kb_dbg_reg_get(void *data, u64 *val)
{
	struct kb_dbg_reg *r = data;
	unsigned long flags;

	spin_lock_irqsave(&r->kb->lock, flags);
	*val = r->kb->sim_regs[r->reg];
	spin_unlock_irqrestore(&r->kb->lock, flags);
	return 0;
}

/* The whole byte, inputs included: a test's starting state. */
static int kb_dbg_reg_set(void *data, u64 val)
{
	struct kb_dbg_reg *r = data;
	unsigned long flags;

	// sim_regs holds bytes, so a larger value would be silently cut: 0x1ff would be stored as
	// 0xff.
	if (val > U8_MAX)
		return -EINVAL;
	spin_lock_irqsave(&r->kb->lock, flags);
	r->kb->sim_regs[r->reg] = val;
	spin_unlock_irqrestore(&r->kb->lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_reg_fops, kb_dbg_reg_get, kb_dbg_reg_set, "0x%02llx\n");

// Shifts the field down to bit 0: with mask 0xf0, a register byte of 0xa5 reads as 0xa.
static int kb_dbg_input_get(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u64 *val)
{
	unsigned long flags;

	spin_lock_irqsave(&kb->lock, flags);
	*val = (kb->sim_regs[reg] & mask) >> __ffs(mask);
	spin_unlock_irqrestore(&kb->lock, flags);
	return 0;
}

static int kb_dbg_input_set(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u64 val)
{
	unsigned long flags;

	// The shifted mask is the field's largest value: 15 for gpi, 1 for the ignition, so writing 2
	// there fails and changes nothing.
	if (val > mask >> __ffs(mask))
		return -EINVAL;
	spin_lock_irqsave(&kb->lock, flags);
	kb->sim_regs[reg] = (kb->sim_regs[reg] & ~mask) | (val << __ffs(mask));
	spin_unlock_irqrestore(&kb->lock, flags);
	return 0;
}

/* gpi: GPI1..GPI4 as bits 0..3 */
static int kb_dbg_gpi_get(void *data, u64 *val)
{
	return kb_dbg_input_get(data, KB_GPIO, KB_GPI_MASK, val);
}

static int kb_dbg_gpi_set(void *data, u64 val)
{
	return kb_dbg_input_set(data, KB_GPIO, KB_GPI_MASK, val);
}
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_gpi_fops, kb_dbg_gpi_get, kb_dbg_gpi_set, "0x%llx\n");

static int kb_dbg_ignition_get(void *data, u64 *val)
{
	return kb_dbg_input_get(data, KB_LED_STATUS, KB_IGNITION, val);
}

static int kb_dbg_ignition_set(void *data, u64 val)
{
	return kb_dbg_input_set(data, KB_LED_STATUS, KB_IGNITION, val);
}
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_ignition_fops, kb_dbg_ignition_get, kb_dbg_ignition_set,
			 "%llu\n");

static int kb_dbg_restarts_get(void *data, u64 *val)
{
	struct kestrun_board *kb = data;
	unsigned long flags;

	spin_lock_irqsave(&kb->lock, flags);
	*val = kb->sim_wdt_restarts;
	spin_unlock_irqrestore(&kb->lock, flags);
	return 0;
}
// With no setter the count can only be read, which matches the file's 0400 mode.
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_restarts_fops, kb_dbg_restarts_get, NULL, "%llu\n");

static void kb_debugfs_remove(void *data)
{
	debugfs_remove_recursive(data);
}

int kb_debugfs_init(struct kestrun_board *kb)
{
	char name[8];
	int reg;

	kb->debugfs = debugfs_create_dir(KB_NAME, NULL);
	for (reg = 0; reg < KB_NREGS; reg++) {
		// A debugfs file carries a single data pointer, so each register file gets its own board
		// and register pair, stored in kb.
		kb->dbg_regs[reg].kb = kb;
		kb->dbg_regs[reg].reg = reg;
		snprintf(name, sizeof(name), "0x%x", kb_reg_address[reg]);
		debugfs_create_file_unsafe(name, 0600, kb->debugfs, &kb->dbg_regs[reg],
					   &kb_dbg_reg_fops);
	}
	debugfs_create_file_unsafe("gpi", 0600, kb->debugfs, kb, &kb_dbg_gpi_fops);
	debugfs_create_file_unsafe("ignition", 0600, kb->debugfs, kb, &kb_dbg_ignition_fops);
	debugfs_create_file_unsafe("wdt_restarts", 0400, kb->debugfs, kb, &kb_dbg_restarts_fops);
	// If the action cannot be registered, the directory is removed at once and the error returned.
	return devm_add_action_or_reset(kb->dev, kb_debugfs_remove, kb->debugfs);
}
