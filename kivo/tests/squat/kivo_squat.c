// SPDX-License-Identifier: GPL-2.0
/*
 * Test fixture. By default it holds the family name so that loading kivo
 * must fail. With family=0 it takes other jobs instead:
 *  - hold_netns_ms=N keeps every namespace that is being dismantled for N ms
 *    between leaving the namespace list and the teardown of its devices
 *    (when loaded after kivo: pre-exit methods run newest first);
 *  - slow_header_ms=N adds the link kind "kivo_slowhdr": Ethernet devices
 *    whose header builder takes N ms for EtherType 0x88b5 and logs when a
 *    device of the kind was freed meanwhile.
 */
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/ktime.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

static bool family = true;
module_param(family, bool, 0444);
static unsigned int hold_netns_ms;
module_param(hold_netns_ms, uint, 0444);
static unsigned int slow_header_ms;
module_param(slow_header_ms, uint, 0444);

static struct genl_family squat_family = {
	.name = "KiVo",
	.version = 1,
	.module = THIS_MODULE,
};

static void squat_net_pre_exit(struct net *net)
{
	msleep(hold_netns_ms);
}

static struct pernet_operations squat_net_ops = {
	.pre_exit = squat_net_pre_exit,
};

static atomic_t squat_freed = ATOMIC_INIT(0);

static int squat_header(struct sk_buff *skb, struct net_device *dev,
			unsigned short type, const void *daddr,
			const void *saddr, unsigned int len)
{
	int freed = atomic_read(&squat_freed);
	u64 until = ktime_get_ns() + (u64)slow_header_ms * NSEC_PER_MSEC;

	/* Only the test's frames (local experimental EtherType) are slow, not
	 * the stack's own. Busy, but with preemption enabled all along, unlike
	 * mdelay(): the caller's RCU read section alone decides whether a grace
	 * period can pass meanwhile.
	 */
	if (type != ETH_P_802_EX1)
		return eth_header(skb, dev, type, daddr, saddr, len);
	while (ktime_get_ns() < until)
		cpu_relax();
	if (atomic_read(&squat_freed) != freed) {
		pr_err("kivo_squat: link freed while its header was built\n");
		return -ENODEV;
	}
	return eth_header(skb, dev, type, daddr, saddr, len);
}

static const struct header_ops squat_header_ops = {
	.create = squat_header,
	.parse = eth_header_parse,
};

static netdev_tx_t squat_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops squat_netdev_ops = {
	.ndo_start_xmit = squat_xmit,
};

static void squat_dev_free(struct net_device *dev)
{
	atomic_inc(&squat_freed);
}

static void squat_setup(struct net_device *dev)
{
	ether_setup(dev);
	eth_hw_addr_random(dev);
	dev->netdev_ops = &squat_netdev_ops;
	dev->header_ops = &squat_header_ops;
	dev->needs_free_netdev = true;
	dev->priv_destructor = squat_dev_free;
}

static struct rtnl_link_ops squat_link_ops = {
	.kind = "kivo_slowhdr",
	.setup = squat_setup,
};

static int __init squat_init(void)
{
	int err;

	if (hold_netns_ms) {
		err = register_pernet_device(&squat_net_ops);
		if (err)
			return err;
	}
	if (slow_header_ms) {
		err = rtnl_link_register(&squat_link_ops);
		if (err)
			goto err_link;
	}
	if (family) {
		err = genl_register_family(&squat_family);
		if (err)
			goto err_family;
	}
	return 0;

err_family:
	if (slow_header_ms)
		rtnl_link_unregister(&squat_link_ops);
err_link:
	if (hold_netns_ms)
		unregister_pernet_device(&squat_net_ops);
	return err;
}

static void __exit squat_exit(void)
{
	if (family)
		genl_unregister_family(&squat_family);
	if (slow_header_ms)
		rtnl_link_unregister(&squat_link_ops);
	if (hold_netns_ms)
		unregister_pernet_device(&squat_net_ops);
}

module_init(squat_init);
module_exit(squat_exit);
MODULE_LICENSE("GPL");
