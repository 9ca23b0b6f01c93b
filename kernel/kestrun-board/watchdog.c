// SPDX-License-Identifier: GPL-2.0-only
/* Kestrun board I/O: the watchdog, on register 0xEE5. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/watchdog.h>

#include "kb.h"

// Connects the board's watchdog register to the kernel's watchdog core. Init takes the current
// time-out and running state from the register, applies the timeout parameter if one is given, and
// registers the device. The core then calls the start, stop, ping and set_timeout operations,
// which work on the register through kb_update or kb_read. The register holds the time-out as a
// power-of-two exponent, which kb_wdt_code works out from seconds.
static bool nowayout = WATCHDOG_NOWAYOUT;
module_param(nowayout, bool, 0444);
MODULE_PARM_DESC(nowayout, "Watchdog cannot be stopped once started (default="
		 __MODULE_STRING(WATCHDOG_NOWAYOUT) ")");

// Zero, the default, means not given.
static unsigned int timeout;
module_param(timeout, uint, 0444);
MODULE_PARM_DESC(timeout, "Watchdog time-out in seconds, 1 to 128, rounded up to a power of two (default: as the board holds it)");

/* The board resets 2^code seconds after the count's last restart. */
static unsigned int kb_wdt_code(unsigned int seconds)
{
	unsigned int code = 0;

	// Rounds up and stops at the largest code: 10 seconds gives code 4, which is 16 seconds, while
	// 0 and 1 both give code 0.
	while (code < KB_WDT_MAX_CODE && (1U << code) < seconds)
		code++;
	return code;
}

static int kb_wdt_start(struct watchdog_device *wdd)
{
	struct kestrun_board *kb = watchdog_get_drvdata(wdd);

	// Time-out and enable bit go out in one write, so the watchdog does not start with an old
	// time-out.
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
	// The read itself restarts the count, so the value is dropped.
	kb_read(watchdog_get_drvdata(wdd), KB_WDT);
	return 0;
}

static int kb_wdt_set_timeout(struct watchdog_device *wdd, unsigned int seconds)
{
	unsigned int code = kb_wdt_code(seconds);

	kb_update(watchdog_get_drvdata(wdd), KB_WDT, KB_WDT_TIMEOUT, code);
	// Tells the core the time-out really set, 16 after a request for 10.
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

int kb_wdt_init(struct kestrun_board *kb)
{
	struct watchdog_device *wdd = &kb->wdd;
	u8 val = kb_read(kb, KB_WDT);

	wdd->info = &kb_wdt_info;
	wdd->ops = &kb_wdt_ops;
	wdd->parent = kb->dev;
	wdd->min_timeout = 1;
	wdd->max_timeout = 1U << KB_WDT_MAX_CODE;
	wdd->timeout = 1U << (val & KB_WDT_TIMEOUT);
	// Must come before the kb_wdt_set_timeout call below, which gets kb from here.
	watchdog_set_drvdata(wdd, kb);
	watchdog_set_nowayout(wdd, nowayout);
	watchdog_stop_on_unregister(wdd);
	/* Started by the firmware: the core keeps it fed until it is opened. */
	if (val & KB_WDT_ENABLE)
		set_bit(WDOG_HW_RUNNING, &wdd->status);
	if (timeout) {
		// A value that is too long is only warned about, and the time-out read from the board
		// stays.
		if (timeout > wdd->max_timeout)
			dev_warn(kb->dev, "timeout=%u is longer than the board's longest, %u s\n",
				 timeout, wdd->max_timeout);
		else
			kb_wdt_set_timeout(wdd, timeout);
	}
	return devm_watchdog_register_device(kb->dev, wdd);
}
