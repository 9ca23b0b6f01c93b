// SPDX-License-Identifier: GPL-2.0-only
/* Kestrun board I/O: the GPIO chip, outputs GPO1..GPO4, inputs GPI1..GPI4 and the ignition. */
#include <linux/gpio/driver.h>
#include <linux/module.h>

#include "kb.h"

// Presents the board's digital lines to gpiolib as one chip. Offsets 0 to 7 equal the bit numbers
// in the KB_GPIO register, while the ignition, offset 8, is read from KB_LED_STATUS. Nothing is
// cached: reads go through kb_read and output changes through kb_update, which leaves the other
// bits alone.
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

	// This callback returns nothing, so a set on an input is dropped silently. Offset 2 (GPO3)
	// updates only bit 0x04.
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

// Reads each register at most once, and only if a requested line lives there, so GPO and GPI
// levels from one call belong to the same moment. The ignition comes from a separate read.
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
	// Input lines are masked out: a request for 0x13 changes only GPO1 and GPO2, both in one
	// update.
	u8 outputs = *mask & KB_GPO_MASK;

	if (outputs)
		kb_update(kb, KB_GPIO, outputs, *bits & outputs);
}

int kb_gpio_init(struct kestrun_board *kb)
{
	struct gpio_chip *gc = &kb->gpio;

	gc->label = KB_NAME;
	gc->parent = kb->dev;
	gc->owner = THIS_MODULE;
	// A negative base asks gpiolib to pick the line numbers.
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
	// Comes last because gpiolib may call the callbacks during registration; kb is what
	// gpiochip_get_data later returns to them.
	return devm_gpiochip_add_data(kb->dev, gc, kb);
}
