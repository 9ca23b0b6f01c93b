// SPDX-License-Identifier: GPL-2.0-only
/* Kestrun board I/O: the wireless modules' power as rfkill switches. */
#include <linux/rfkill.h>

#include "kb.h"

// Offers the power bits of the wireless modules as rfkill switches. Init reads the wireless
// register once, then for each table row fills the matching slot of kb->radios and registers a
// switch with that slot as its callback data. A later block request gets the slot back and updates
// only that module's bits.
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

int kb_rfkill_init(struct kestrun_board *kb)
{
	u8 val = kb_read(kb, KB_WIRELESS);
	unsigned int i;
	int ret;

	BUILD_BUG_ON(ARRAY_SIZE(kb_radios) != ARRAY_SIZE(kb->radios));
	for (i = 0; i < ARRAY_SIZE(kb_radios); i++) {
		struct kb_radio *radio = &kb->radios[i];
		struct rfkill *rfk;

		// The slot must be filled before rfkill_register, after which set_block may be called with
		// it.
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
			// The switch has no devm action yet, so it is freed by hand; a radio registered in an
			// earlier pass is undone by its own action.
			rfkill_destroy(rfk);
			return ret;
		}
		ret = devm_add_action_or_reset(kb->dev, kb_rfkill_remove, rfk);
		if (ret)
			return ret;
	}
	return 0;
}
