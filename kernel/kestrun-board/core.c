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

#include <linux/dmi.h>
#include <linux/ioport.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>

#include "kb.h"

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

/*
 * The board's DMI strings are not published; a board that reports them is
 * listed here, any other is named with dmi_vendor=/dmi_product=.
 */
static const struct dmi_system_id kb_dmi_table[] = {
	{ }
};
MODULE_DEVICE_TABLE(dmi, kb_dmi_table);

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
