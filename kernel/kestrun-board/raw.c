// SPDX-License-Identifier: GPL-2.0-only
/*
 * Kestrun board I/O: /dev/kestrun-board, the five registers by their
 * addresses for the library's driver (uapi/kestrun-board.h).
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kb.h"

/*
 * A file's own position is parked here, where no register is, so that a
 * read() or write() that uses it is told apart from a pread()/pwrite().
 */
#define KB_NO_OFFSET ((loff_t)BIT_ULL(62))

// Gives user space byte access to the board's registers through a misc character device. Read and
// write share one check, which turns the file offset and count into a register index or a negative
// errno, and then call kb_read or kb_write; the ioctl takes its register from the argument struct
// and calls kb_update. Those three take the board's lock themselves, so no locking is done here.
// The check relies on open having parked the file position.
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
	// The misc core stores the miscdevice in private_data before it calls our open, which must
	// therefore leave that field alone.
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
	// memchr_inv returns the first byte that differs from zero, or NULL when they are all zero.
	if (memchr_inv(up.reserved, 0, sizeof(up.reserved)))
		return -EINVAL;
	reg = kb_raw_reg(up.reg);
	if (reg < 0)
		return reg;
	// With 0xA3 in the register, mask 0x0F and value 0x05, old becomes 0xA3 and 0xA5 is written.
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

int kb_misc_init(struct kestrun_board *kb)
{
	int ret;

	kb->misc.minor = MISC_DYNAMIC_MINOR;
	kb->misc.name = KB_NAME;
	kb->misc.fops = &kb_raw_fops;
	kb->misc.parent = kb->dev;
	// User space can open the device as soon as this succeeds, so the lock and register access in
	// kb must be ready by now.
	ret = misc_register(&kb->misc);
	if (ret)
		return ret;
	// If the action cannot be added, it is run at once, so a failure here does not leave the
	// device registered.
	return devm_add_action_or_reset(kb->dev, kb_misc_remove, &kb->misc);
}
