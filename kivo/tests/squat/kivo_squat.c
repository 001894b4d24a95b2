// SPDX-License-Identifier: GPL-2.0
/*
 * Test fixture. By default it holds the family name so that loading kivo
 * must fail. With family=0 hold_netns_ms=N it instead keeps every namespace
 * that is being dismantled for N ms between leaving the namespace list and
 * the teardown of its devices, when loaded after kivo.
 */
#include <linux/module.h>
#include <linux/delay.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>

static bool family = true;
module_param(family, bool, 0444);
static unsigned int hold_netns_ms;
module_param(hold_netns_ms, uint, 0444);

static struct genl_family squat_family = {
	.name = "KiVo",
	.version = 1,
	.module = THIS_MODULE,
};

/* Pre-exit methods run newest first: this one before kivo's. */
static void squat_net_pre_exit(struct net *net)
{
	msleep(hold_netns_ms);
}

static struct pernet_operations squat_net_ops = {
	.pre_exit = squat_net_pre_exit,
};

static int __init squat_init(void)
{
	int err;

	if (hold_netns_ms) {
		err = register_pernet_device(&squat_net_ops);
		if (err)
			return err;
	}
	if (family) {
		err = genl_register_family(&squat_family);
		if (err && hold_netns_ms)
			unregister_pernet_device(&squat_net_ops);
		return err;
	}
	return 0;
}

static void __exit squat_exit(void)
{
	if (family)
		genl_unregister_family(&squat_family);
	if (hold_netns_ms)
		unregister_pernet_device(&squat_net_ops);
}

module_init(squat_init);
module_exit(squat_exit);
MODULE_LICENSE("GPL");
