// SPDX-License-Identifier: GPL-2.0
/* Test fixture: holds the family name so that loading kivo must fail. */
#include <linux/module.h>
#include <net/genetlink.h>

static struct genl_family squat_family = {
	.name = "KiVo",
	.version = 1,
	.module = THIS_MODULE,
};

static int __init squat_init(void)
{
	return genl_register_family(&squat_family);
}

static void __exit squat_exit(void)
{
	genl_unregister_family(&squat_family);
}

module_init(squat_init);
module_exit(squat_exit);
MODULE_LICENSE("GPL");
