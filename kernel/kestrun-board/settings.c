// SPDX-License-Identifier: GPL-2.0-only
/*
 * Kestrun board I/O: the LED mode and the power delays as sysfs
 * attributes of the platform device (Documentation/ABI/testing/
 * sysfs-platform-kestrun-board), in the kestrun-io tool's words.
 */
#include <linux/device.h>
#include <linux/string.h>
#include <linux/sysfs.h>

#include "kb.h"

/* The words of the kestrun-io tool: the state words first, then synonyms. */
static const char * const kb_led_words[] = { "wireless", "3.5g", "0", "1" };
// With a one-bit mask, even positions mean disabled and odd ones enabled, so new synonyms must be
// added in pairs.
static const char * const kb_enable_words[] = {
	"disabled", "enabled", "disable", "enable", "off", "on", "0", "1",
};

// A word's position is the code held in the register, so the order must not change: 5min is code
// 3.
static const char * const kb_power_on_words[] = {
	"10s", "30s", "1min", "5min", "10min", "15min", "30min", "1h",
};

static const char * const kb_power_off_words[] = {
	"20s", "1min", "5min", "10min", "30min", "1h", "6h", "18h",
};

// One sysfs file bound to one bit field of a register. The show and store functions are shared by
// the settings and find theirs through the embedded attr. The mask must be a single unbroken,
// non-zero run of bits, and words needs an entry for each code the field can hold, as show indexes
// it without a check.
struct kb_setting {
	struct device_attribute attr;
	enum kb_reg reg;
	u8 mask;
	const char * const *words;
	unsigned int nwords;
};

#define to_kb_setting(a) container_of(a, struct kb_setting, attr)

// Shifting the mask down to bit 0 gives the largest code; one more is the number of states. A mask
// of 0x70 gives 7 + 1 = 8.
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
	// The match is on the whole word and allows for the trailing newline that echo adds; an
	// unknown word gives a negative errno.
	int word = __sysfs_match_string(s->words, s->nwords, buf);
	unsigned int code;

	if (word < 0)
		return word;
	// Folds synonyms onto the state words: with two states, "off" at position 4 becomes 0 and "on"
	// at position 5 becomes 1.
	code = word % kb_setting_states(s);
	// Four of the settings share the power delay register, so only the bits under this mask may
	// change.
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

static const struct attribute_group kb_group = {
	.attrs = kb_attrs,
};

// Show and store take the board from the device's drvdata, which must be set before these files
// can be used.
const struct attribute_group *kb_groups[] = {
	&kb_group,
	NULL,
};
