// SPDX-License-Identifier: GPL-2.0-only
/*
 * Kestrun board I/O: the outputs, inputs and ignition sense, the LED mode,
 * the watchdog, the wireless modules' power and the power delays of the
 * Kestrun in-vehicle board, through the kernel's own interfaces.
 *
 * Five one-byte registers hold all of it. Three sit directly in I/O space
 * (0xEE0, 0xEE4, 0xEE5); two (0xE6, 0xE7) are bytes of the PC's extended
 * CMOS bank behind the index/data pair 0x72/0x73, which the kernel's RTC
 * code shares under rtc_lock.
 *
 * Touching those ports on any other PC is unsafe, so the driver binds only
 * on a DMI match, on force=1, or to its memory-backed test board (sim=1).
 *
 * The test board touches no port. A write leaves its inputs (GPI1..GPI4,
 * ignition) as they are, as the board's own would; debugfs drives them:
 * kestrun-board/gpi (GPI1..GPI4 as bits 0..3), kestrun-board/ignition (0, 1),
 * one file per register (0xee0, 0xee4, 0xee5, 0xe6, 0xe7: the whole byte,
 * read and written without side effects) and wdt_restarts, the count of
 * reads of 0xEE5 (each of which restarts the board's watchdog).
 */
#define pr_fmt(fmt) "kestrun-board: " fmt

#include <linux/debugfs.h>
#include <linux/dmi.h>
#include <linux/fs.h>
#include <linux/gpio/driver.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/mc146818rtc.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/rfkill.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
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

static const u16 kb_reg_address[KB_NREGS] = {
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

static bool sim;
module_param(sim, bool, 0444);
MODULE_PARM_DESC(sim, "Drive a memory-backed test board instead of the ports (binds on any machine)");

static bool force;
module_param(force, bool, 0444);
MODULE_PARM_DESC(force, "Bind without a DMI match: only on a Kestrun board");

static char *dmi_vendor;
module_param(dmi_vendor, charp, 0444);
MODULE_PARM_DESC(dmi_vendor, "This board's DMI system or board vendor, exactly");

static char *dmi_product;
module_param(dmi_product, charp, 0444);
MODULE_PARM_DESC(dmi_product, "This board's DMI product or board name, exactly");

static bool nowayout = WATCHDOG_NOWAYOUT;
module_param(nowayout, bool, 0444);
MODULE_PARM_DESC(nowayout, "Watchdog cannot be stopped once started (default="
		 __MODULE_STRING(WATCHDOG_NOWAYOUT) ")");

static unsigned int timeout;
module_param(timeout, uint, 0444);
MODULE_PARM_DESC(timeout, "Watchdog time-out in seconds, 1 to 128, rounded up to a power of two (default: as the board holds it)");

/*
 * The board's DMI strings are not published; a board that reports them is
 * listed here, any other is named with dmi_vendor=/dmi_product=.
 */
static const struct dmi_system_id kb_dmi_table[] = {
	{ }
};
MODULE_DEVICE_TABLE(dmi, kb_dmi_table);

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

static u8 kb_read(struct kestrun_board *kb, enum kb_reg reg)
{
	unsigned long flags;
	u8 val;

	spin_lock_irqsave(&kb->lock, flags);
	val = kb_in(kb, reg);
	spin_unlock_irqrestore(&kb->lock, flags);
	return val;
}

static void kb_write(struct kestrun_board *kb, enum kb_reg reg, u8 val)
{
	unsigned long flags;

	spin_lock_irqsave(&kb->lock, flags);
	kb_out(kb, reg, val);
	spin_unlock_irqrestore(&kb->lock, flags);
}

/* Changes the bits of mask to those of val in one step; returns the old byte. */
static u8 kb_update(struct kestrun_board *kb, enum kb_reg reg, u8 mask, u8 val)
{
	unsigned long flags;
	u8 old;

	spin_lock_irqsave(&kb->lock, flags);
	old = kb_update_locked(kb, reg, mask, val);
	spin_unlock_irqrestore(&kb->lock, flags);
	return old;
}

/* ---- GPIO chip ---------------------------------------------------------- */

enum { KB_LINE_GPO1 = 0, KB_LINE_GPI1 = 4, KB_LINE_IGNITION = 8, KB_NLINES };

static const char * const kb_line_names[KB_NLINES] = {
	"GPO1", "GPO2", "GPO3", "GPO4", "GPI1", "GPI2", "GPI3", "GPI4", "IGNITION",
};

static bool kb_line_is_output(unsigned int offset)
{
	return offset < KB_LINE_GPI1;
}

static int kb_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return kb_line_is_output(offset) ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

/* The lines' directions are wired: a request for the other one is refused. */
static int kb_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return kb_line_is_output(offset) ? -EINVAL : 0;
}

static void kb_gpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct kestrun_board *kb = gpiochip_get_data(gc);
	u8 bit = BIT(offset);

	if (kb_line_is_output(offset))
		kb_update(kb, KB_GPIO, bit, value ? bit : 0);
}

static int kb_gpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	if (!kb_line_is_output(offset))
		return -EINVAL;
	kb_gpio_set(gc, offset, value);
	return 0;
}

/* An output reads back the level it was set to; 0xEE4 holds both. */
static int kb_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	struct kestrun_board *kb = gpiochip_get_data(gc);

	if (offset == KB_LINE_IGNITION)
		return !!(kb_read(kb, KB_LED_STATUS) & KB_IGNITION);
	return !!(kb_read(kb, KB_GPIO) & BIT(offset));
}

static int kb_gpio_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct kestrun_board *kb = gpiochip_get_data(gc);
	unsigned long val = 0;

	if (*mask & GENMASK(KB_LINE_IGNITION - 1, 0))
		val = kb_read(kb, KB_GPIO);
	if (*mask & BIT(KB_LINE_IGNITION) && kb_read(kb, KB_LED_STATUS) & KB_IGNITION)
		val |= BIT(KB_LINE_IGNITION);
	*bits = (*bits & ~*mask) | (val & *mask);
	return 0;
}

static void kb_gpio_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct kestrun_board *kb = gpiochip_get_data(gc);
	u8 outputs = *mask & KB_GPO_MASK;

	if (outputs)
		kb_update(kb, KB_GPIO, outputs, *bits & outputs);
}

static int kb_gpio_init(struct kestrun_board *kb)
{
	struct gpio_chip *gc = &kb->gpio;

	gc->label = KB_NAME;
	gc->parent = kb->dev;
	gc->owner = THIS_MODULE;
	gc->base = -1;
	gc->ngpio = KB_NLINES;
	gc->names = kb_line_names;
	gc->get_direction = kb_gpio_get_direction;
	gc->direction_input = kb_gpio_direction_input;
	gc->direction_output = kb_gpio_direction_output;
	gc->get = kb_gpio_get;
	gc->set = kb_gpio_set;
	gc->get_multiple = kb_gpio_get_multiple;
	gc->set_multiple = kb_gpio_set_multiple;
	return devm_gpiochip_add_data(kb->dev, gc, kb);
}

/* ---- Watchdog ----------------------------------------------------------- */

/* The board resets 2^code seconds after the count's last restart. */
static unsigned int kb_wdt_code(unsigned int seconds)
{
	unsigned int code = 0;

	while (code < KB_WDT_MAX_CODE && (1U << code) < seconds)
		code++;
	return code;
}

static int kb_wdt_start(struct watchdog_device *wdd)
{
	struct kestrun_board *kb = watchdog_get_drvdata(wdd);

	kb_update(kb, KB_WDT, KB_WDT_TIMEOUT | KB_WDT_ENABLE,
		  kb_wdt_code(wdd->timeout) | KB_WDT_ENABLE);
	return 0;
}

static int kb_wdt_stop(struct watchdog_device *wdd)
{
	kb_update(watchdog_get_drvdata(wdd), KB_WDT, KB_WDT_ENABLE, 0);
	return 0;
}

static int kb_wdt_ping(struct watchdog_device *wdd)
{
	kb_read(watchdog_get_drvdata(wdd), KB_WDT);
	return 0;
}

static int kb_wdt_set_timeout(struct watchdog_device *wdd, unsigned int seconds)
{
	unsigned int code = kb_wdt_code(seconds);

	kb_update(watchdog_get_drvdata(wdd), KB_WDT, KB_WDT_TIMEOUT, code);
	wdd->timeout = 1U << code;
	return 0;
}

static const struct watchdog_info kb_wdt_info = {
	.options = WDIOF_KEEPALIVEPING | WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE,
	.identity = "Kestrun board watchdog",
};

static const struct watchdog_ops kb_wdt_ops = {
	.owner = THIS_MODULE,
	.start = kb_wdt_start,
	.stop = kb_wdt_stop,
	.ping = kb_wdt_ping,
	.set_timeout = kb_wdt_set_timeout,
};

static int kb_wdt_init(struct kestrun_board *kb)
{
	struct watchdog_device *wdd = &kb->wdd;
	u8 val = kb_read(kb, KB_WDT);

	wdd->info = &kb_wdt_info;
	wdd->ops = &kb_wdt_ops;
	wdd->parent = kb->dev;
	wdd->min_timeout = 1;
	wdd->max_timeout = 1U << KB_WDT_MAX_CODE;
	wdd->timeout = 1U << (val & KB_WDT_TIMEOUT);
	watchdog_set_drvdata(wdd, kb);
	watchdog_set_nowayout(wdd, nowayout);
	watchdog_stop_on_unregister(wdd);
	/* Started by the firmware: the core keeps it fed until it is opened. */
	if (val & KB_WDT_ENABLE)
		set_bit(WDOG_HW_RUNNING, &wdd->status);
	if (timeout) {
		if (timeout > wdd->max_timeout)
			dev_warn(kb->dev, "timeout=%u is longer than the board's longest, %u s\n",
				 timeout, wdd->max_timeout);
		else
			kb_wdt_set_timeout(wdd, timeout);
	}
	return devm_watchdog_register_device(kb->dev, wdd);
}

/* ---- rfkill: the wireless modules' power --------------------------------- */

static const struct {
	const char *name;
	enum rfkill_type type;
	u8 power;
} kb_radios[] = {
	{ "kestrun-wwan", RFKILL_TYPE_WWAN, KB_WWAN_POWER },
	{ "kestrun-wlan", RFKILL_TYPE_WLAN, KB_WLAN_POWER },
};

static int kb_rfkill_set_block(void *data, bool blocked)
{
	struct kb_radio *radio = data;

	kb_update(radio->kb, KB_WIRELESS, radio->power, blocked ? 0 : radio->power);
	return 0;
}

static const struct rfkill_ops kb_rfkill_ops = {
	.set_block = kb_rfkill_set_block,
};

static void kb_rfkill_remove(void *data)
{
	struct rfkill *rfk = data;

	rfkill_unregister(rfk);
	rfkill_destroy(rfk);
}

static int kb_rfkill_init(struct kestrun_board *kb)
{
	u8 val = kb_read(kb, KB_WIRELESS);
	unsigned int i;
	int ret;

	BUILD_BUG_ON(ARRAY_SIZE(kb_radios) != ARRAY_SIZE(kb->radios));
	for (i = 0; i < ARRAY_SIZE(kb_radios); i++) {
		struct kb_radio *radio = &kb->radios[i];
		struct rfkill *rfk;

		radio->kb = kb;
		radio->power = kb_radios[i].power;
		rfk = rfkill_alloc(kb_radios[i].name, kb->dev, kb_radios[i].type,
				   &kb_rfkill_ops, radio);
		if (!rfk)
			return -ENOMEM;
		/* The board keeps the modules' power: a load must not switch it. */
		rfkill_init_sw_state(rfk, !(val & kb_radios[i].power));
		ret = rfkill_register(rfk);
		if (ret) {
			rfkill_destroy(rfk);
			return ret;
		}
		ret = devm_add_action_or_reset(kb->dev, kb_rfkill_remove, rfk);
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- sysfs: LED mode and power delays ------------------------------------ */

/* The words of the kestrun-io tool: the state words first, then synonyms. */
static const char * const kb_led_words[] = { "wireless", "3.5g", "0", "1" };
static const char * const kb_enable_words[] = {
	"disabled", "enabled", "disable", "enable", "off", "on", "0", "1",
};

static const char * const kb_power_on_words[] = {
	"10s", "30s", "1min", "5min", "10min", "15min", "30min", "1h",
};

static const char * const kb_power_off_words[] = {
	"20s", "1min", "5min", "10min", "30min", "1h", "6h", "18h",
};

struct kb_setting {
	struct device_attribute attr;
	enum kb_reg reg;
	u8 mask;
	const char * const *words;
	unsigned int nwords;
};

#define to_kb_setting(a) container_of(a, struct kb_setting, attr)

static unsigned int kb_setting_states(const struct kb_setting *s)
{
	return (s->mask >> __ffs(s->mask)) + 1;
}

static ssize_t kb_setting_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct kb_setting *s = to_kb_setting(attr);
	u8 val = kb_read(dev_get_drvdata(dev), s->reg);

	return sysfs_emit(buf, "%s\n", s->words[(val & s->mask) >> __ffs(s->mask)]);
}

static ssize_t kb_setting_store(struct device *dev, struct device_attribute *attr,
				const char *buf, size_t count)
{
	const struct kb_setting *s = to_kb_setting(attr);
	int word = __sysfs_match_string(s->words, s->nwords, buf);
	unsigned int code;

	if (word < 0)
		return word;
	code = word % kb_setting_states(s);
	kb_update(dev_get_drvdata(dev), s->reg, s->mask, code << __ffs(s->mask));
	return count;
}

#define KB_SETTING_ATTR(_name) __ATTR(_name, 0644, kb_setting_show, kb_setting_store)

static struct kb_setting kb_setting_led_mode = {
	.attr = KB_SETTING_ATTR(led_mode),
	.reg = KB_LED_STATUS,
	.mask = KB_LED_MODE,
	.words = kb_led_words,
	.nwords = ARRAY_SIZE(kb_led_words),
};

static struct kb_setting kb_setting_power_on_delay = {
	.attr = KB_SETTING_ATTR(power_on_delay),
	.reg = KB_POWER_DELAY,
	.mask = KB_POWER_ON_ENABLE,
	.words = kb_enable_words,
	.nwords = ARRAY_SIZE(kb_enable_words),
};

static struct kb_setting kb_setting_power_on_delay_time = {
	.attr = KB_SETTING_ATTR(power_on_delay_time),
	.reg = KB_POWER_DELAY,
	.mask = KB_POWER_ON_TIME,
	.words = kb_power_on_words,
	.nwords = ARRAY_SIZE(kb_power_on_words),
};

static struct kb_setting kb_setting_power_off_delay = {
	.attr = KB_SETTING_ATTR(power_off_delay),
	.reg = KB_POWER_DELAY,
	.mask = KB_POWER_OFF_ENABLE,
	.words = kb_enable_words,
	.nwords = ARRAY_SIZE(kb_enable_words),
};

static struct kb_setting kb_setting_power_off_delay_time = {
	.attr = KB_SETTING_ATTR(power_off_delay_time),
	.reg = KB_POWER_DELAY,
	.mask = KB_POWER_OFF_TIME,
	.words = kb_power_off_words,
	.nwords = ARRAY_SIZE(kb_power_off_words),
};

static struct attribute *kb_attrs[] = {
	&kb_setting_led_mode.attr.attr,
	&kb_setting_power_on_delay.attr.attr,
	&kb_setting_power_on_delay_time.attr.attr,
	&kb_setting_power_off_delay.attr.attr,
	&kb_setting_power_off_delay_time.attr.attr,
	NULL,
};
ATTRIBUTE_GROUPS(kb);

/* ---- The raw register interface ------------------------------------------ */

/*
 * A file's own position is parked here, where no register is, so that a
 * read() or write() that uses it is told apart from a pread()/pwrite().
 */
#define KB_NO_OFFSET ((loff_t)BIT_ULL(62))

static int kb_raw_reg(loff_t offset)
{
	int reg;

	for (reg = 0; reg < KB_NREGS; reg++)
		if (offset == kb_reg_address[reg])
			return reg;
	return -EINVAL;
}

static struct kestrun_board *kb_of_file(struct file *file)
{
	return container_of(file->private_data, struct kestrun_board, misc);
}

static int kb_raw_open(struct inode *inode, struct file *file)
{
	file->f_pos = KB_NO_OFFSET;
	return 0;
}

static int kb_raw_check(loff_t offset, size_t count)
{
	if (offset == KB_NO_OFFSET)
		return -ESPIPE;
	if (count != 1)
		return -EINVAL;
	return kb_raw_reg(offset);
}

static ssize_t kb_raw_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	int reg = kb_raw_check(*ppos, count);
	u8 val;

	if (reg < 0)
		return reg;
	val = kb_read(kb_of_file(file), reg);
	if (put_user(val, buf))
		return -EFAULT;
	return 1;
}

static ssize_t kb_raw_write(struct file *file, const char __user *buf, size_t count,
			    loff_t *ppos)
{
	int reg = kb_raw_check(*ppos, count);
	u8 val;

	if (reg < 0)
		return reg;
	if (get_user(val, buf))
		return -EFAULT;
	kb_write(kb_of_file(file), reg, val);
	return 1;
}

static long kb_raw_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct kestrun_board_update __user *uarg = (void __user *)arg;
	struct kestrun_board_update up;
	int reg;

	if (cmd != KESTRUN_BOARD_IOC_UPDATE)
		return -ENOTTY;
	/* An update reads the register as well as writing it. */
	if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE))
		return -EBADF;
	if (copy_from_user(&up, uarg, sizeof(up)))
		return -EFAULT;
	if (memchr_inv(up.reserved, 0, sizeof(up.reserved)))
		return -EINVAL;
	reg = kb_raw_reg(up.reg);
	if (reg < 0)
		return reg;
	up.old = kb_update(kb_of_file(file), reg, up.mask, up.value);
	if (copy_to_user(uarg, &up, sizeof(up)))
		return -EFAULT;
	return 0;
}

static loff_t kb_raw_llseek(struct file *file, loff_t offset, int whence)
{
	return -ESPIPE;
}

static const struct file_operations kb_raw_fops = {
	.owner = THIS_MODULE,
	.open = kb_raw_open,
	.read = kb_raw_read,
	.write = kb_raw_write,
	.llseek = kb_raw_llseek,
	.unlocked_ioctl = kb_raw_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
};

static void kb_misc_remove(void *data)
{
	misc_deregister(data);
}

static int kb_misc_init(struct kestrun_board *kb)
{
	int ret;

	kb->misc.minor = MISC_DYNAMIC_MINOR;
	kb->misc.name = KB_NAME;
	kb->misc.fops = &kb_raw_fops;
	kb->misc.parent = kb->dev;
	ret = misc_register(&kb->misc);
	if (ret)
		return ret;
	return devm_add_action_or_reset(kb->dev, kb_misc_remove, &kb->misc);
}

/* ---- debugfs: the test board's inputs and registers ----------------------- */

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

	if (val > U8_MAX)
		return -EINVAL;
	spin_lock_irqsave(&r->kb->lock, flags);
	r->kb->sim_regs[r->reg] = val;
	spin_unlock_irqrestore(&r->kb->lock, flags);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_reg_fops, kb_dbg_reg_get, kb_dbg_reg_set, "0x%02llx\n");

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
DEFINE_DEBUGFS_ATTRIBUTE(kb_dbg_restarts_fops, kb_dbg_restarts_get, NULL, "%llu\n");

static void kb_debugfs_remove(void *data)
{
	debugfs_remove_recursive(data);
}

static int kb_debugfs_init(struct kestrun_board *kb)
{
	char name[8];
	int reg;

	kb->debugfs = debugfs_create_dir(KB_NAME, NULL);
	for (reg = 0; reg < KB_NREGS; reg++) {
		kb->dbg_regs[reg].kb = kb;
		kb->dbg_regs[reg].reg = reg;
		snprintf(name, sizeof(name), "0x%x", kb_reg_address[reg]);
		debugfs_create_file_unsafe(name, 0600, kb->debugfs, &kb->dbg_regs[reg],
					   &kb_dbg_reg_fops);
	}
	debugfs_create_file_unsafe("gpi", 0600, kb->debugfs, kb, &kb_dbg_gpi_fops);
	debugfs_create_file_unsafe("ignition", 0600, kb->debugfs, kb, &kb_dbg_ignition_fops);
	debugfs_create_file_unsafe("wdt_restarts", 0400, kb->debugfs, kb, &kb_dbg_restarts_fops);
	return devm_add_action_or_reset(kb->dev, kb_debugfs_remove, kb->debugfs);
}

/* ---- The platform driver -------------------------------------------------- */

static void kb_release_bank(void *data)
{
	release_region(KB_CFG_INDEX, 2);
}

static int kb_request_ports(struct device *dev)
{
	if (!devm_request_region(dev, KB_PORTS_START, KB_PORTS_LEN, KB_NAME)) {
		dev_err(dev, "ports %#x-%#x are taken\n", KB_PORTS_START,
			KB_PORTS_START + KB_PORTS_LEN - 1);
		return -EBUSY;
	}
	if (request_muxed_region(KB_CFG_INDEX, 2, KB_NAME))
		return devm_add_action_or_reset(dev, kb_release_bank, NULL);
	/*
	 * The bank belongs to the CMOS, whose RTC driver often holds its whole
	 * port range (0x70-0x77 on QEMU's PC and many firmwares). Every user of
	 * the bank, that driver included, takes rtc_lock around its index/data
	 * sequence, and so does this one: the pair is shared, not taken.
	 */
	dev_info(dev, "configuration bank ports %#x-%#x are held by another driver: shared under rtc_lock\n",
		 KB_CFG_INDEX, KB_CFG_DATA);
	return 0;
}

static int __init kb_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct kestrun_board *kb;
	int ret;

	kb = devm_kzalloc(dev, sizeof(*kb), GFP_KERNEL);
	if (!kb)
		return -ENOMEM;
	kb->dev = dev;
	kb->sim = sim;
	spin_lock_init(&kb->lock);
	platform_set_drvdata(pdev, kb);

	if (kb->sim)
		ret = kb_debugfs_init(kb);
	else
		ret = kb_request_ports(dev);
	if (ret)
		return ret;

	ret = kb_gpio_init(kb);
	if (ret)
		return dev_err_probe(dev, ret, "GPIO chip\n");
	ret = kb_wdt_init(kb);
	if (ret)
		return dev_err_probe(dev, ret, "watchdog\n");
	ret = kb_rfkill_init(kb);
	if (ret)
		return dev_err_probe(dev, ret, "rfkill switches\n");
	ret = kb_misc_init(kb);
	if (ret)
		return dev_err_probe(dev, ret, "/dev/" KB_NAME "\n");

	dev_info(dev, "%s board bound\n", kb->sim ? "simulated" : "Kestrun");
	return 0;
}

static struct platform_driver kb_driver = {
	.driver = {
		.name = KB_NAME,
		.dev_groups = kb_groups,
	},
};

static struct platform_device *kb_pdev;

static bool kb_dmi_param_match(void)
{
	if (!dmi_vendor && !dmi_product)
		return false;
	if (dmi_vendor && !dmi_match(DMI_SYS_VENDOR, dmi_vendor) &&
	    !dmi_match(DMI_BOARD_VENDOR, dmi_vendor))
		return false;
	if (dmi_product && !dmi_match(DMI_PRODUCT_NAME, dmi_product) &&
	    !dmi_match(DMI_BOARD_NAME, dmi_product))
		return false;
	return true;
}

static int __init kb_init(void)
{
	if (!sim && !force && !dmi_check_system(kb_dmi_table) && !kb_dmi_param_match()) {
		pr_info("not a Kestrun board (no DMI match): binding nothing; name it with dmi_vendor=/dmi_product= or force=1\n");
		return 0;
	}

	/* The device is the module's own: bound once here, gone with the module. */
	kb_pdev = platform_create_bundle(&kb_driver, kb_probe, NULL, 0, NULL, 0);
	return PTR_ERR_OR_ZERO(kb_pdev);
}

static void __exit kb_exit(void)
{
	if (IS_ERR_OR_NULL(kb_pdev))
		return;
	platform_device_unregister(kb_pdev);
	platform_driver_unregister(&kb_driver);
}

module_init(kb_init);
module_exit(kb_exit);

MODULE_DESCRIPTION("Kestrun board I/O: GPIO, watchdog, wireless power switches and settings");
MODULE_AUTHOR("Kestrun_IO project");
MODULE_LICENSE("GPL");
