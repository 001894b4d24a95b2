// SPDX-License-Identifier: GPL-2.0
/*
 * kivo: one network device per subscriber session.
 *
 * A user-space controller drives the module over the generic-netlink family
 * "KiVo": it creates, changes, lists and deletes session devices, names the
 * lower interfaces on which the receive handler runs and keeps the exclude
 * and network lists. Packets of a session's client are re-delivered on its
 * session device (optionally with the source translated); packets routed to a
 * session device leave on its link with the client's MAC as destination;
 * IPv4 packets from unknown sources are reported to the group "Packet".
 */

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/if_vlan.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/icmp.h>
#include <linux/inetdevice.h>
#include <linux/rculist.h>
#include <linux/semaphore.h>
#include <linux/percpu.h>
#include <linux/workqueue.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/rtnetlink.h>
#include <linux/slab.h>
#include <net/genetlink.h>
#include <net/checksum.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>

/* Without the flag the group "Packet" would be open to every user. */
#ifndef GENL_MCAST_CAP_NET_ADMIN
#error "the kernel cannot limit a multicast group to administrators"
#endif

enum {
	KIVO_CMD_NOOP,
	KIVO_CMD_CREATE,
	KIVO_CMD_DELETE,
	KIVO_CMD_MODIFY,
	KIVO_CMD_GET,
	KIVO_CMD_ADD_IF,
	KIVO_CMD_DEL_IF,
	KIVO_REP_PKT,
	KIVO_CMD_ADD_EXCLUDE,
	KIVO_CMD_DEL_EXCLUDE,
	KIVO_CMD_ADD_NET,
	KIVO_CMD_DEL_NET,
};

enum {
	KIVO_ATTR_UNSPEC,
	KIVO_ATTR_ADDR,
	KIVO_ATTR_PEER_ADDR,
	KIVO_ATTR_MAC_LEARN,
	KIVO_ATTR_HWADDR,
	KIVO_ATTR_MASK,
	KIVO_ATTR_IFINDEX,
	KIVO_ATTR_LINK_IFINDEX,
	KIVO_ATTR_ETH_HDR,
	KIVO_ATTR_IP_HDR,
	KIVO_ATTR_MODE,
	KIVO_ATTR_ARP_HDR,
	__KIVO_ATTR_MAX,
};
#define KIVO_ATTR_MAX (__KIVO_ATTR_MAX - 1)

enum {
	KIVO_MODE_OFF,
	KIVO_MODE_ALL,
	KIVO_MODE_FOREIGN,
	KIVO_MODE_LOCAL,
};

#define KIVO_NAT_SRC 0
#define KIVO_NAT_DST 1

#define KIVO_BUCKETS 256
#define KIVO_TXQLEN 100

/* Report queue limits: a source is reported at most once per repeat interval
 * and forgotten once its last report is older than the expiry age.
 */
#define KIVO_REPEAT_MS 3000
#define KIVO_EXPIRY_MS 30000
#define KIVO_TIMER_MS 30000
#define KIVO_REPORT_SEND_AT 3627
#define KIVO_QUEUE_MAX 100

struct kivo_pcpu_stats {
	u64 packets;
	u64 bytes;
} __aligned(8);

struct kivo_session {
	struct list_head entry;		/* peer hash, while peer_addr != 0 */
	struct list_head entry2;	/* session list */
	struct list_head entry3;	/* MAC hash, while in_mac_hash */
	__be32 addr;
	__be32 peer_addr;
	u32 learn;
	u8 hwaddr[8] __aligned(8);	/* MAC in the first 6 bytes, 2 zero bytes */
	struct net_device *dev;
	struct net_device *link_dev;
	atomic_t refs;
	struct kivo_pcpu_stats __percpu *rx_stats;
	struct kivo_pcpu_stats __percpu *tx_stats;
	/* A list_del_rcu'd link cannot be tested, so MAC-hash membership and
	 * the device's reference on itself are tracked explicitly.
	 */
	bool in_mac_hash;
	bool self_held;
};

struct kivo_iface {
	struct rcu_head rcu;
	struct list_head list;
	u32 ifindex;
	u32 mode;
};

struct kivo_excl {
	struct rcu_head rcu;
	struct list_head list;
	__be32 addr;
};

struct kivo_network {
	struct rcu_head rcu;
	struct list_head list;
	u32 addr;	/* host order, already masked */
	u32 mask;	/* host order */
};

struct kivo_entry_u {
	struct rcu_head rcu;
	struct list_head hash;
	struct list_head lru;
	__be32 addr;
	unsigned long tstamp;
};

static struct list_head kivo_list[KIVO_BUCKETS];
static LIST_HEAD(kivo_list2);
static struct list_head kivo_list3[KIVO_BUCKETS];
static struct list_head kivo_excl_list[KIVO_BUCKETS];
static LIST_HEAD(kivo_networks);
static LIST_HEAD(kivo_interfaces);
/* Entries taken off the interface list whose device was not found: it is
 * gone, or a namespace being dismantled hides it with the handler still
 * attached. The pre-exit method frees the latter, unload the rest.
 */
static LIST_HEAD(kivo_ifaces_hidden);
static struct list_head kivo_list1_u[KIVO_BUCKETS];
static LIST_HEAD(kivo_list2_u);
static struct sk_buff_head kivo_queue;
static struct work_struct kivo_queue_work;

static void kivo_start_queue_work(struct timer_list *t);
static DEFINE_TIMER(kivo_timer_u, kivo_start_queue_work);

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
static DEFINE_SEMAPHORE(kivo_wlock, 1);
#else
static DEFINE_SEMAPHORE(kivo_wlock);
#endif

/* Set by unload: the receive handler queues no more reports and the work
 * item does not re-arm the timer.
 */
static bool kivo_stopping;

static struct genl_family kivo_nl_family;

static const struct header_ops kivo_hard_header_ops;
static const struct net_device_ops kivo_netdev_ops;

static rx_handler_result_t kivo_recv(struct sk_buff **pskb);

/* Third octet XOR fourth octet of a network-order address. */
static inline unsigned int kivo_addr_bucket(__be32 addr)
{
	const u8 *b = (const u8 *)&addr;

	return b[2] ^ b[3];
}

static inline bool kivo_is_session_dev(const struct net_device *dev)
{
	return dev->header_ops == &kivo_hard_header_ops;
}

static inline bool kivo_is_ethernet(const struct net_device *dev)
{
	return dev->type == ARPHRD_ETHER && dev->addr_len == ETH_ALEN;
}

/* A MAC as an 8-byte key: its 6 bytes, then 2 zero bytes. */
static inline u64 kivo_mac_key(const u8 *mac)
{
	u64 key = 0;

	memcpy(&key, mac, ETH_ALEN);
	return key;
}

/* MAC learning rewrites a session's MAC while transmit and lookups read it:
 * one whole 64-bit store and load, so that nobody sees half of each.
 */
static inline u64 kivo_hwaddr_get(const struct kivo_session *s)
{
	return READ_ONCE(*(const u64 *)s->hwaddr);
}

static inline void kivo_hwaddr_set(struct kivo_session *s, u64 key)
{
	WRITE_ONCE(*(u64 *)s->hwaddr, key);
}

static inline u8 kivo_mac_bucket(u64 key)
{
	return ((const u8 *)&key)[ETH_ALEN - 1];
}

static inline bool kivo_in_networks(__be32 addr)
{
	struct kivo_network *n;
	u32 h = ntohl(addr);

	list_for_each_entry_rcu(n, &kivo_networks, list)
		if ((h & n->mask) == n->addr)
			return true;
	return false;
}

static inline void kivo_set_netns_local(struct net_device *dev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
	dev->netns_local = true;
#else
	dev->features |= NETIF_F_NETNS_LOCAL;
#endif
}

/* ---------------------------------------------------------------------- */
/* Address translation */

/*
 * Rewrites the IPv4 source (KIVO_NAT_SRC) or destination (KIVO_NAT_DST)
 * address to new_addr and updates every checksum that covers it. Returns 0,
 * or -1 when a header that must change is missing or cannot be made
 * writable; the packet may then be partly rewritten.
 */
static int kivo_do_nat(struct sk_buff *skb, __be32 new_addr, int dir)
{
	unsigned int noff = skb_network_offset(skb);
	unsigned int toff;
	struct iphdr *iph;
	__be32 old;

	if (skb_ensure_writable(skb, noff + sizeof(struct iphdr)))
		return -1;
	iph = ip_hdr(skb);
	if (dir == KIVO_NAT_SRC) {
		old = iph->saddr;
		iph->saddr = new_addr;
	} else {
		old = iph->daddr;
		iph->daddr = new_addr;
	}
	csum_replace4(&iph->check, old, new_addr);

	/* Later fragments carry no transport header. */
	if (iph->frag_off & htons(IP_OFFSET))
		return 0;

	toff = noff + iph->ihl * 4;
	switch (iph->protocol) {
	case IPPROTO_TCP: {
		struct tcphdr *th;

		if (skb_ensure_writable(skb, toff + sizeof(struct tcphdr)))
			return -1;
		th = (struct tcphdr *)(skb->data + toff);
		inet_proto_csum_replace4(&th->check, skb, old, new_addr, true);
		return 0;
	}
	case IPPROTO_UDP: {
		struct udphdr *uh;

		if (skb_ensure_writable(skb, toff + sizeof(struct udphdr)))
			return -1;
		uh = (struct udphdr *)(skb->data + toff);
		/* A zero checksum means none, unless the device still has to
		 * complete it.
		 */
		if (uh->check || skb->ip_summed == CHECKSUM_PARTIAL) {
			inet_proto_csum_replace4(&uh->check, skb, old, new_addr, true);
			if (!uh->check)
				uh->check = CSUM_MANGLED_0;
		}
		return 0;
	}
	case IPPROTO_ICMP: {
		struct icmphdr *ih;
		struct iphdr *inner;
		u8 type;

		if (!pskb_may_pull(skb, toff + sizeof(struct icmphdr)))
			return -1;
		type = ((struct icmphdr *)(skb->data + toff))->type;
		if (type != ICMP_DEST_UNREACH && type != ICMP_TIME_EXCEEDED &&
		    type != ICMP_PARAMETERPROB)
			return 0;
		/* The error quotes the packet it answers: its address that
		 * matches the translated one changes too.
		 */
		if (skb_ensure_writable(skb, toff + sizeof(struct icmphdr) +
					     sizeof(struct iphdr)))
			return -1;
		ih = (struct icmphdr *)(skb->data + toff);
		inner = (struct iphdr *)(ih + 1);
		if (dir == KIVO_NAT_DST)
			inner->saddr = new_addr;
		else
			inner->daddr = new_addr;
		inet_proto_csum_replace4(&ih->checksum, skb, old, new_addr, false);
		return 0;
	}
	default:
		return 0;
	}
}

/* ---------------------------------------------------------------------- */
/* Session device */

/* Returns the session holding client address peer with its in-flight count
 * raised, or NULL.
 */
static struct kivo_session *kivo_lookup(__be32 peer)
{
	struct kivo_session *s;

	rcu_read_lock();
	list_for_each_entry_rcu(s, &kivo_list[kivo_addr_bucket(peer)], entry) {
		if (s->peer_addr == peer) {
			atomic_inc(&s->refs);
			rcu_read_unlock();
			return s;
		}
	}
	rcu_read_unlock();
	return NULL;
}

static void kivo_tx_drop(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_dropped++;
	if (skb)
		consume_skb(skb);
}

/*
 * A frame whose header the builder refuses is counted as a drop here, once.
 * Callers that look at the result free it themselves; the kernel's PPPoE code
 * (pppoe_sendmsg, and __pppoe_xmit for a PPP channel's frames) queues it all
 * the same, where it would leave without the link's header, malformed. So it
 * is emptied, the memory that its caller may still write staying its own,
 * and queued on this device itself, whose transmit frees empty frames
 * uncounted (packet sockets send none): a VLAN on the session that it was
 * made for would tag it in software on the way down, and it would not be
 * empty there. A frame in pages whose data a clone shares could only be cut
 * with a new head; it goes to the kernel's blackhole device, which frees it
 * unsent.
 */
static void kivo_refuse(struct sk_buff *skb, struct net_device *dev)
{
	kivo_tx_drop(NULL, dev);
	if ((skb_is_nonlinear(skb) && skb_cloned(skb)) || pskb_trim(skb, 0)) {
		skb->dev = blackhole_netdev;
		return;
	}
	/* Taps check that it lies within the frame. */
	skb_reset_network_header(skb);
	skb->dev = dev;
}

/* The session keeps its link referenced wherever it goes: a link moved to
 * another namespace must not carry this one's traffic, and one being
 * unregistered has no queues left. Its frames are dropped until the
 * controller changes or deletes the session.
 */
static bool kivo_link_usable(const struct net_device *link)
{
	return net_eq(dev_net(link), &init_net) &&
	       READ_ONCE(link->reg_state) == NETREG_REGISTERED && netif_running(link);
}

/*
 * The room a frame for the link should be made with: its own header and what
 * the devices below it add. Nothing bounds the second but the devices below:
 * a bridge takes the largest of its ports', a VLAN derives its own from its
 * device's, and the kernel's IP tunnels raise theirs on their transmit path
 * up to 512 bytes. The session device asks for this room on behalf of every
 * frame made for it, so it is capped as the tunnels cap theirs: each frame
 * would carry the excess, and the sum could outgrow the 16 bits of
 * needed_headroom. A link that needs more still gets every frame; the
 * devices below it make their room as they do for the kernel's own frames.
 */
#define KIVO_ROOM_MAX 512U

static unsigned int kivo_link_room(const struct net_device *link)
{
	unsigned int hh = READ_ONCE(link->hard_header_len);
	unsigned int room = hh + READ_ONCE(link->needed_headroom);

	return max(hh, min(room, KIVO_ROOM_MAX));
}

/*
 * Up to their fixes in the stable series (6.1.161 and 6.12.66 for ARP,
 * 6.1.183 for PPPoE), the kernel's ARP (arp_create) and PPPoE
 * (pppoe_sendmsg) code write a frame's body through a pointer taken before
 * they call the header builder, so a new head given to such a frame there
 * would be written through the freed one. Where no fixed build of the series
 * is known, and when built with KIVO_HEAD_PINNED, their frames keep their
 * head.
 */
#define KIVO_SERIES_FROM(a, b, c)				\
	(LINUX_VERSION_CODE >= KERNEL_VERSION(a, b, c) &&	\
	 LINUX_VERSION_CODE < KERNEL_VERSION(a, (b) + 1, 0))
#ifdef KIVO_HEAD_PINNED
#define KIVO_ARP_HEAD_MAY_MOVE false
#define KIVO_PPPOE_HEAD_MAY_MOVE false
#else
#define KIVO_ARP_HEAD_MAY_MOVE \
	(KIVO_SERIES_FROM(6, 1, 161) || KIVO_SERIES_FROM(6, 12, 66))
#define KIVO_PPPOE_HEAD_MAY_MOVE KIVO_SERIES_FROM(6, 1, 183)
#endif

/*
 * Whether the frame may get a new head, judged by the frame it carries: a
 * VLAN that tags in its header builder (reorder_hdr off, no tag insertion
 * below) calls this one with its tag's type, its tag pushed at skb->data, and
 * VLANs stacked on it (802.1ad over 802.1Q) push one tag each. Devices nest
 * at most MAX_NEST_DEV deep; tags beyond that, or not in the linear data,
 * leave the frame unknown, and it keeps its head.
 */
static bool kivo_head_may_move(const struct sk_buff *skb, unsigned short type)
{
	unsigned int off = 0;
	__be16 proto;

	while (eth_type_vlan(htons(type))) {
		if (off == MAX_NEST_DEV * VLAN_HLEN ||
		    skb_headlen(skb) < off + VLAN_HLEN)
			return false;
		/* The tag's second half; no alignment is promised. */
		memcpy(&proto, skb->data + off + 2, sizeof(proto));
		type = ntohs(proto);
		off += VLAN_HLEN;
	}
	switch (type) {
	case ETH_P_ARP:
		return KIVO_ARP_HEAD_MAY_MOVE;
	case ETH_P_PPP_SES:
		return KIVO_PPPOE_HEAD_MAY_MOVE;
	default:
		return true;
	}
}

static netdev_tx_t kivo_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct kivo_session *s = netdev_priv(dev);
	struct kivo_pcpu_stats *st;
	struct net_device *link;
	struct ethhdr *eth;
	__be32 peer = READ_ONCE(s->peer_addr);
	u64 hw;

	/* Refused by the header builder, and counted there (kivo_refuse). */
	if (unlikely(!skb->len)) {
		consume_skb(skb);
		return NETDEV_TX_OK;
	}
	if (!peer)
		goto drop;

	if (skb->protocol == htons(ETH_P_IP)) {
		unsigned int noff = skb_network_offset(skb);

		if (!pskb_may_pull(skb, noff + sizeof(struct iphdr)))
			goto drop;
		if (ip_hdr(skb)->daddr == READ_ONCE(s->addr)) {
			skb = skb_share_check(skb, GFP_ATOMIC);
			if (!skb)
				goto drop;
			if (kivo_do_nat(skb, peer, KIVO_NAT_DST))
				goto drop;
		}
	}

	/* A raw packet socket can hand the device frames without a complete
	 * Ethernet header.
	 */
	if (skb->len < ETH_HLEN)
		goto drop;

	st = this_cpu_ptr(s->tx_stats);
	st->packets++;
	st->bytes += skb->len - ETH_HLEN;

	/* Modify may clear the link at any time: read it once. */
	link = READ_ONCE(s->link_dev);
	if (!link || !kivo_link_usable(link))
		goto drop;
	if (skb_ensure_writable(skb, ETH_HLEN))
		goto drop;

	eth = (struct ethhdr *)skb->data;
	hw = kivo_hwaddr_get(s);
	memcpy(eth->h_dest, &hw, ETH_ALEN);
	memcpy(eth->h_source, link->dev_addr, ETH_ALEN);
	skb->dev = link;
	dev_queue_xmit(skb);
	return NETDEV_TX_OK;

drop:
	kivo_tx_drop(skb, dev);
	return NETDEV_TX_OK;
}

static int kivo_hard_header(struct sk_buff *skb, struct net_device *dev,
			    unsigned short type, const void *daddr,
			    const void *saddr, unsigned int len)
{
	struct kivo_session *s = netdev_priv(dev);
	const struct header_ops *ops;
	struct net_device *link;
	unsigned int room;
	int ret = 0;

	/* Packet sockets get here outside any RCU section; modify releases a
	 * replaced link only after a grace period.
	 */
	rcu_read_lock();
	link = READ_ONCE(s->link_dev);
	if (!link) {
		ret = eth_header(skb, dev, type, daddr, saddr, len);
		goto out;
	}
	if (!kivo_link_usable(link)) {
		kivo_refuse(skb, dev);
		ret = -ENETDOWN;
		goto out;
	}
	/*
	 * The frame was made with the room this device asked for; the link
	 * may need more by now (a bridge that gained a tunnel port, a VLAN
	 * whose device stopped tagging). The device asks for that room from
	 * now on, as the kernel's IP tunnels do on their transmit path, so
	 * that frames made later carry it. The devices below the link make
	 * their own room when they transmit; only a frame that lacks room for
	 * the link's own header is given a new head, as in the kernel's own
	 * header builders (GRE), where its caller keeps offsets, not pointers,
	 * into it across this call: neighbour output and packet sockets, and
	 * ARP and PPPoE from their fixed builds on (kivo_head_may_move).
	 * Otherwise it is dropped; the caller's next frame is made with the
	 * room.
	 */
	room = kivo_link_room(link);
	if (skb_headroom(skb) < room && READ_ONCE(dev->needed_headroom) < room)
		WRITE_ONCE(dev->needed_headroom, room);
	if (skb_headroom(skb) < READ_ONCE(link->hard_header_len) &&
	    (!kivo_head_may_move(skb, type) || skb_cow_head(skb, room))) {
		kivo_refuse(skb, dev);
		ret = -ENOMEM;
		goto out;
	}
	ops = READ_ONCE(link->header_ops);
	if (ops && ops->create)
		ret = ops->create(skb, link, type, daddr, saddr, len);
out:
	rcu_read_unlock();
	return ret;
}

static void kivo_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	struct kivo_session *s = netdev_priv(dev);
	u64 rxp = 0, rxb = 0, txp = 0, txb = 0;
	int cpu;

	for_each_possible_cpu(cpu) {
		const struct kivo_pcpu_stats *rx = per_cpu_ptr(s->rx_stats, cpu);
		const struct kivo_pcpu_stats *tx = per_cpu_ptr(s->tx_stats, cpu);

		rxp += READ_ONCE(rx->packets);
		rxb += READ_ONCE(rx->bytes);
		txp += READ_ONCE(tx->packets);
		txb += READ_ONCE(tx->bytes);
	}
	stats->rx_packets = rxp;
	stats->rx_bytes = rxb;
	stats->tx_packets = txp;
	stats->tx_bytes = txb;
	stats->rx_dropped = dev->stats.rx_dropped;
	stats->tx_dropped = dev->stats.tx_dropped;
}

static void kivo_netdev_uninit(struct net_device *dev)
{
	struct kivo_session *s = netdev_priv(dev);

	/* A failed registration may call this before create took its
	 * reference.
	 */
	if (s->self_held) {
		s->self_held = false;
		dev_put(dev);
	}
}

/* Runs once the device has no users left, so no packet can still count. */
static void kivo_netdev_free(struct net_device *dev)
{
	struct kivo_session *s = netdev_priv(dev);

	free_percpu(s->rx_stats);
	s->rx_stats = NULL;
	free_percpu(s->tx_stats);
	s->tx_stats = NULL;
}

static const struct net_device_ops kivo_netdev_ops = {
	.ndo_uninit = kivo_netdev_uninit,
	.ndo_start_xmit = kivo_xmit,
	.ndo_get_stats64 = kivo_stats64,
};

static const struct header_ops kivo_hard_header_ops = {
	.create = kivo_hard_header,
	.parse = eth_header_parse,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
};

static void kivo_netdev_setup(struct net_device *dev)
{
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = 0;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->flags = IFF_POINTOPOINT | IFF_MULTICAST;
	dev->features &= ~(NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_LRO);
	kivo_set_netns_local(dev);
	/* Keep the route on transmitted packets. */
	dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
	dev->netdev_ops = &kivo_netdev_ops;
	dev->header_ops = &kivo_hard_header_ops;
	dev->needs_free_netdev = true;
	dev->priv_destructor = kivo_netdev_free;
}

/* Gives a session device the identity of its link and the header room its
 * header builder needs. Features are replaced, except that the device stays
 * in its namespace.
 */
static void kivo_copy_link(struct net_device *dev, const struct net_device *link)
{
	netdev_features_t keep = 0;

#if LINUX_VERSION_CODE < KERNEL_VERSION(6, 12, 0)
	keep = dev->features & NETIF_F_NETNS_LOCAL;
#endif
	dev->features = (link->features &
			 ~(NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_LRO)) | keep;
	eth_hw_addr_set(dev, link->dev_addr);
	memcpy(dev->broadcast, link->broadcast, ETH_ALEN);
	/* The header builder raises it without RTNL. */
	WRITE_ONCE(dev->needed_headroom, kivo_link_room(link));
}

static int kivo_lower_is_session(struct net_device *lower,
				 struct netdev_nested_priv *priv)
{
	return kivo_is_session_dev(lower);
}

/* The transmit path writes an Ethernet header over what the link built, and
 * a session device anywhere below the link would send its frames round for
 * ever.
 */
static bool kivo_link_ok(struct net_device *link)
{
	struct netdev_nested_priv priv = {};
	bool ok;

	if (!kivo_is_ethernet(link) || kivo_is_session_dev(link))
		return false;
	rcu_read_lock();
	ok = !netdev_walk_all_lower_dev_rcu(link, kivo_lower_is_session, &priv);
	rcu_read_unlock();
	return ok;
}

/* The link of the given index with a reference held, or NULL when there is
 * no such device or it cannot be a link.
 */
static struct net_device *kivo_link_get(u32 ifindex)
{
	struct net_device *link = dev_get_by_index(&init_net, ifindex);

	if (link && !kivo_link_ok(link)) {
		dev_put(link);
		link = NULL;
	}
	return link;
}

static void kivo_mac_hash_del(struct kivo_session *s)
{
	if (s->in_mac_hash) {
		list_del_rcu(&s->entry3);
		s->in_mac_hash = false;
	}
}

static void kivo_mac_hash_add(struct kivo_session *s)
{
	list_add_tail_rcu(&s->entry3, &kivo_list3[kivo_mac_bucket(kivo_hwaddr_get(s))]);
	s->in_mac_hash = true;
}

/* ---------------------------------------------------------------------- */
/* Netlink helpers */

static struct sk_buff *kivo_reply_new(struct genl_info *info, void **hdr)
{
	struct sk_buff *msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);

	if (!msg)
		return NULL;
	*hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq,
			   &kivo_nl_family, 0, info->genlhdr->cmd);
	if (!*hdr) {
		nlmsg_free(msg);
		return NULL;
	}
	return msg;
}

static int kivo_reply_send(struct sk_buff *msg, void *hdr, struct genl_info *info)
{
	int err;

	genlmsg_end(msg, hdr);
	err = netlink_unicast(genl_info_net(info)->genl_sock, msg,
			      info->snd_portid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

/* The MAC key of an attribute: shorter values padded with zero bytes. */
static u64 kivo_get_hwaddr(const struct nlattr *a)
{
	u8 mac[ETH_ALEN] = {};

	if (a)
		memcpy(mac, nla_data(a), min_t(int, nla_len(a), ETH_ALEN));
	return kivo_mac_key(mac);
}

static u32 kivo_get_u32(struct nlattr **attrs, int type)
{
	return attrs[type] ? nla_get_u32(attrs[type]) : 0;
}

/* Finds the session device with the given index. Caller holds kivo_wlock,
 * which keeps the session from being deleted.
 */
static struct kivo_session *kivo_find_session(u32 ifindex)
{
	struct net_device *dev;
	struct kivo_session *s = NULL;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(&init_net, ifindex);
	if (dev && kivo_is_session_dev(dev))
		s = netdev_priv(dev);
	rcu_read_unlock();
	return s;
}

/* ---------------------------------------------------------------------- */
/* Commands */

static int kivo_nl_cmd_noop(struct sk_buff *skb, struct genl_info *info)
{
	struct sk_buff *msg;
	void *hdr;

	msg = kivo_reply_new(info, &hdr);
	if (!msg)
		return -ENOMEM;
	return kivo_reply_send(msg, hdr, info);
}

static int kivo_nl_cmd_create(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr **attrs = info->attrs;
	struct net_device *link = NULL, *dev;
	struct kivo_session *s;
	struct sk_buff *msg;
	__be32 addr, peer;
	u32 learn, link_index;
	u64 hw;
	int ifindex, err;
	void *hdr;

	peer = (__force __be32)kivo_get_u32(attrs, KIVO_ATTR_PEER_ADDR);
	if (peer) {
		s = kivo_lookup(peer);
		if (s) {
			atomic_dec(&s->refs);
			return -EEXIST;
		}
	}
	addr = (__force __be32)kivo_get_u32(attrs, KIVO_ATTR_ADDR);
	learn = kivo_get_u32(attrs, KIVO_ATTR_MAC_LEARN);
	link_index = kivo_get_u32(attrs, KIVO_ATTR_IFINDEX);
	hw = kivo_get_hwaddr(attrs[KIVO_ATTR_HWADDR]);

	msg = kivo_reply_new(info, &hdr);
	if (!msg)
		return -ENOMEM;

	if (link_index) {
		link = kivo_link_get(link_index);
		if (!link) {
			err = -EINVAL;
			goto err_link;
		}
	}

	dev = alloc_netdev_mqs(sizeof(*s), "kivo%d", NET_NAME_UNKNOWN,
			       kivo_netdev_setup, 1, 1);
	if (!dev) {
		err = -ENOMEM;
		goto err_link;
	}
	dev_net_set(dev, &init_net);

	s = netdev_priv(dev);
	memset(s, 0, sizeof(*s));
	s->dev = dev;
	s->addr = addr;
	s->peer_addr = peer;
	s->link_dev = link;
	s->learn = learn;
	kivo_hwaddr_set(s, hw);

	s->rx_stats = alloc_percpu(struct kivo_pcpu_stats);
	s->tx_stats = alloc_percpu(struct kivo_pcpu_stats);
	if (!s->rx_stats || !s->tx_stats) {
		err = -ENOMEM;
		goto err_dev;
	}

	if (link)
		kivo_copy_link(dev, link);
	dev->tx_queue_len = KIVO_TXQLEN;
	if (addr)
		dev->flags |= IFF_NOARP;
	else
		dev->flags &= ~IFF_NOARP;

	/* The name is chosen and taken in one RTNL section, so nobody else
	 * can claim it in between.
	 */
	rtnl_lock();
	err = dev_alloc_name(dev, "kivo%d");
	if (err < 0) {
		rtnl_unlock();
		err = -ENOMEM;
		goto err_dev;
	}
	err = register_netdevice(dev);
	if (err) {
		rtnl_unlock();
		goto err_dev;
	}
	dev_hold(dev);
	s->self_held = true;
	rtnl_unlock();

	down(&kivo_wlock);
	if (peer)
		list_add_tail_rcu(&s->entry, &kivo_list[kivo_addr_bucket(peer)]);
	list_add_tail(&s->entry2, &kivo_list2);
	if (link)
		kivo_mac_hash_add(s);
	ifindex = dev->ifindex;
	up(&kivo_wlock);

	if (nla_put_u32(msg, KIVO_ATTR_IFINDEX, ifindex)) {
		nlmsg_free(msg);
		return -EMSGSIZE;
	}
	return kivo_reply_send(msg, hdr, info);

err_dev:
	/* A registration that got far enough has run the destructor, which
	 * cleared the pointers it freed.
	 */
	free_percpu(s->rx_stats);
	free_percpu(s->tx_stats);
	free_netdev(dev);
err_link:
	if (link)
		dev_put(link);
	nlmsg_free(msg);
	return err;
}

static int kivo_nl_cmd_delete(struct sk_buff *skb, struct genl_info *info)
{
	struct net_device *link;
	struct kivo_session *s;

	if (!info->attrs[KIVO_ATTR_IFINDEX])
		return -EINVAL;

	down(&kivo_wlock);
	s = kivo_find_session(nla_get_u32(info->attrs[KIVO_ATTR_IFINDEX]));
	if (!s) {
		up(&kivo_wlock);
		return -EINVAL;
	}
	if (s->peer_addr)
		list_del_rcu(&s->entry);
	list_del(&s->entry2);
	kivo_mac_hash_del(s);
	up(&kivo_wlock);

	synchronize_rcu();
	while (atomic_read(&s->refs))
		schedule_timeout_uninterruptible(msecs_to_jiffies(1));

	link = s->link_dev;
	unregister_netdev(s->dev);
	if (link)
		dev_put(link);
	return 0;
}

static void kivo_update_arp_rpf(struct kivo_session *s, __be32 a)
{
	struct net_device *dev = s->dev;
	struct in_device *in_dev;

	rtnl_lock();
	if (a && !s->link_dev)
		dev->flags |= IFF_NOARP;
	else
		dev->flags &= ~IFF_NOARP;
	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev)
		IN_DEV_CONF_SET(in_dev, RP_FILTER, (__force u32)a == 1 ? 0 : 1);
	rtnl_unlock();
}

/* Refuses a request that could not be applied whole: another session's
 * client address, or a link that cannot serve. The new link, if any, is
 * returned with a reference held.
 */
static int kivo_modify_check(struct kivo_session *s, struct nlattr **attrs,
			     struct net_device **link)
{
	struct kivo_session *other;
	__be32 p;
	u32 l;

	*link = NULL;
	p = (__force __be32)kivo_get_u32(attrs, KIVO_ATTR_PEER_ADDR);
	if (p) {
		other = kivo_lookup(p);
		if (other)
			atomic_dec(&other->refs);
		if (other && other != s)
			return -EEXIST;
	}
	l = kivo_get_u32(attrs, KIVO_ATTR_LINK_IFINDEX);
	if (l) {
		*link = kivo_link_get(l);
		if (!*link)
			return -EINVAL;
	}
	return 0;
}

static void kivo_modify_peer(struct kivo_session *s, __be32 p)
{
	if (s->peer_addr) {
		list_del_rcu(&s->entry);
		synchronize_rcu();
	}
	WRITE_ONCE(s->peer_addr, p);
	if (p) {
		list_add_tail_rcu(&s->entry, &kivo_list[kivo_addr_bucket(p)]);
		return;
	}
	/* Through the stack, so the device is really closed. */
	rtnl_lock();
	dev_close(s->dev);
	rtnl_unlock();
}

/* link: the new link with its reference held, or NULL for none. */
static void kivo_modify_link(struct kivo_session *s, struct net_device *link)
{
	struct net_device *old = s->link_dev;

	WRITE_ONCE(s->link_dev, link);
	if (old) {
		kivo_mac_hash_del(s);
		kivo_hwaddr_set(s, 0);
		synchronize_rcu();
		dev_put(old);
	}
	if (link) {
		rtnl_lock();
		kivo_copy_link(s->dev, link);
		rtnl_unlock();
	}
}

static void kivo_modify_hwaddr(struct kivo_session *s, u64 hw)
{
	if (s->in_mac_hash) {
		kivo_mac_hash_del(s);
		synchronize_rcu();
	}
	kivo_hwaddr_set(s, hw);
	if (s->link_dev)
		kivo_mac_hash_add(s);
}

static int kivo_nl_cmd_modify(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr **attrs = info->attrs;
	struct net_device *link;
	struct kivo_session *s;
	int err;

	if (!attrs[KIVO_ATTR_IFINDEX])
		return -EINVAL;

	down(&kivo_wlock);
	s = kivo_find_session(nla_get_u32(attrs[KIVO_ATTR_IFINDEX]));
	if (!s) {
		err = -EINVAL;
		goto out;
	}
	/* Every check before the first change: a refused request leaves the
	 * session as the dump showed it.
	 */
	err = kivo_modify_check(s, attrs, &link);
	if (err)
		goto out;

	if (attrs[KIVO_ATTR_PEER_ADDR])
		kivo_modify_peer(s, nla_get_be32(attrs[KIVO_ATTR_PEER_ADDR]));
	if (attrs[KIVO_ATTR_LINK_IFINDEX])
		kivo_modify_link(s, link);
	if (attrs[KIVO_ATTR_ADDR]) {
		__be32 a = nla_get_be32(attrs[KIVO_ATTR_ADDR]);

		WRITE_ONCE(s->addr, a);
		kivo_update_arp_rpf(s, a);
	}
	if (attrs[KIVO_ATTR_MAC_LEARN])
		WRITE_ONCE(s->learn, nla_get_u32(attrs[KIVO_ATTR_MAC_LEARN]));
	if (attrs[KIVO_ATTR_HWADDR])
		kivo_modify_hwaddr(s, kivo_get_hwaddr(attrs[KIVO_ATTR_HWADDR]));

out:
	up(&kivo_wlock);
	return err;
}

static int kivo_nl_cmd_dump_sessions(struct sk_buff *skb, struct netlink_callback *cb)
{
	long start = cb->args[0], pos = 0;
	struct kivo_session *s;
	void *hdr;

	down(&kivo_wlock);
	list_for_each_entry(s, &kivo_list2, entry2) {
		if (pos >= start) {
			hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid,
					  cb->nlh->nlmsg_seq, &kivo_nl_family,
					  NLM_F_MULTI, KIVO_CMD_GET);
			if (!hdr)
				break;
			if (nla_put_u32(skb, KIVO_ATTR_IFINDEX, s->dev->ifindex) ||
			    nla_put_be32(skb, KIVO_ATTR_PEER_ADDR, s->peer_addr) ||
			    nla_put_be32(skb, KIVO_ATTR_ADDR, s->addr)) {
				genlmsg_cancel(skb, hdr);
				break;
			}
			genlmsg_end(skb, hdr);
		}
		pos++;
	}
	up(&kivo_wlock);
	cb->args[0] = pos;
	return skb->len;
}

/* Unregisters the receive handler that carries iface as its data, wherever
 * the device has been moved since; false when no device of a listed
 * namespace carries it. Caller holds RTNL, which keeps devices from moving
 * or going away meanwhile.
 */
static bool kivo_iface_detach(struct kivo_iface *iface)
{
	struct net_device *dev, *found = NULL;
	struct net *net;

	rcu_read_lock();
	for_each_net_rcu(net) {
		for_each_netdev_rcu(net, dev) {
			if (rcu_access_pointer(dev->rx_handler) == kivo_recv &&
			    rcu_access_pointer(dev->rx_handler_data) == iface) {
				found = dev;
				goto done;
			}
		}
	}
done:
	rcu_read_unlock();
	if (found)
		netdev_rx_handler_unregister(found);
	return found;
}

/* Takes an entry off the interface list. An entry whose handler may still
 * be attached is kept until the pre-exit method or unload frees it.
 */
static void kivo_iface_remove(struct kivo_iface *iface)
{
	list_del(&iface->list);
	if (kivo_iface_detach(iface))
		kfree_rcu(iface, rcu);
	else
		list_add_tail(&iface->list, &kivo_ifaces_hidden);
}

static int kivo_nl_cmd_add_interface(struct sk_buff *skb, struct genl_info *info)
{
	struct nlattr **attrs = info->attrs;
	struct kivo_iface *iface;
	struct net_device *dev;
	u32 ifindex;
	int err;

	if (!attrs[KIVO_ATTR_IFINDEX])
		return -EINVAL;
	ifindex = nla_get_u32(attrs[KIVO_ATTR_IFINDEX]);

	rtnl_lock();
	dev = __dev_get_by_index(&init_net, ifindex);
	if (!dev) {
		err = -ENODEV;
		goto out;
	}
	/* The handler reads an Ethernet header in front of every packet; on a
	 * session device it would match the re-delivered packets again.
	 */
	if (!kivo_is_ethernet(dev) || kivo_is_session_dev(dev)) {
		err = -EINVAL;
		goto out;
	}
	iface = kzalloc(sizeof(*iface), GFP_KERNEL);
	if (!iface) {
		err = -ENOMEM;
		goto out;
	}
	iface->ifindex = ifindex;
	iface->mode = attrs[KIVO_ATTR_MODE] ? nla_get_u8(attrs[KIVO_ATTR_MODE])
					    : KIVO_MODE_FOREIGN;
	err = netdev_rx_handler_register(dev, kivo_recv, iface);
	if (err) {
		kfree(iface);
		goto out;
	}
	list_add_tail(&iface->list, &kivo_interfaces);
out:
	rtnl_unlock();
	return err;
}

/*
 * An entry keeps the index its device had when it was added, which may have
 * passed to another device since (the old one deleted, or moved away and
 * back under a new index): the index names the device that has it now, whose
 * handler carries that device's own entry. Entries recorded with the index
 * go too.
 */
static void kivo_iface_remove_index(u32 ifindex)
{
	struct kivo_iface *iface, *tmp;
	struct net_device *dev;

	dev = __dev_get_by_index(&init_net, ifindex);
	if (dev && rtnl_dereference(dev->rx_handler) == kivo_recv)
		kivo_iface_remove(rtnl_dereference(dev->rx_handler_data));
	list_for_each_entry_safe(iface, tmp, &kivo_interfaces, list)
		if (iface->ifindex == ifindex)
			kivo_iface_remove(iface);
}

static int kivo_nl_cmd_del_interface(struct sk_buff *skb, struct genl_info *info)
{
	struct kivo_iface *iface, *tmp;
	s32 i;

	if (!info->attrs[KIVO_ATTR_IFINDEX])
		return -EINVAL;
	i = (s32)nla_get_u32(info->attrs[KIVO_ATTR_IFINDEX]);

	rtnl_lock();
	if (i == -1) {
		list_for_each_entry_safe(iface, tmp, &kivo_interfaces, list)
			kivo_iface_remove(iface);
	} else {
		kivo_iface_remove_index((u32)i);
	}
	rtnl_unlock();
	return 0;
}

static int kivo_nl_cmd_add_exclude(struct sk_buff *skb, struct genl_info *info)
{
	struct kivo_excl *e;

	if (!info->attrs[KIVO_ATTR_ADDR])
		return -EINVAL;
	e = kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->addr = nla_get_be32(info->attrs[KIVO_ATTR_ADDR]);

	down(&kivo_wlock);
	list_add_tail_rcu(&e->list, &kivo_excl_list[kivo_addr_bucket(e->addr)]);
	up(&kivo_wlock);
	return 0;
}

static void clean_excl_list(void)
{
	struct kivo_excl *e, *tmp;
	int i;

	down(&kivo_wlock);
	for (i = 0; i < KIVO_BUCKETS; i++) {
		list_for_each_entry_safe(e, tmp, &kivo_excl_list[i], list) {
			list_del_rcu(&e->list);
			kfree_rcu(e, rcu);
		}
	}
	up(&kivo_wlock);
}

static int kivo_nl_cmd_del_exclude(struct sk_buff *skb, struct genl_info *info)
{
	struct kivo_excl *e;
	__be32 addr;

	if (!info->attrs[KIVO_ATTR_ADDR])
		return -EINVAL;
	addr = nla_get_be32(info->attrs[KIVO_ATTR_ADDR]);
	if (!addr) {
		clean_excl_list();
		return 0;
	}

	down(&kivo_wlock);
	list_for_each_entry(e, &kivo_excl_list[kivo_addr_bucket(addr)], list) {
		if (e->addr == addr) {
			list_del_rcu(&e->list);
			kfree_rcu(e, rcu);
			break;
		}
	}
	up(&kivo_wlock);
	return 0;
}

static int kivo_nl_cmd_add_net(struct sk_buff *skb, struct genl_info *info)
{
	struct kivo_network *n;

	if (!info->attrs[KIVO_ATTR_ADDR] || !info->attrs[KIVO_ATTR_MASK])
		return -EINVAL;
	n = kzalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->mask = nla_get_u32(info->attrs[KIVO_ATTR_MASK]);
	n->addr = ntohl(nla_get_be32(info->attrs[KIVO_ATTR_ADDR])) & n->mask;

	down(&kivo_wlock);
	list_add_tail_rcu(&n->list, &kivo_networks);
	up(&kivo_wlock);
	return 0;
}

static int kivo_nl_cmd_del_net(struct sk_buff *skb, struct genl_info *info)
{
	struct kivo_network *n, *tmp;
	u32 a;

	if (!info->attrs[KIVO_ATTR_ADDR])
		return -EINVAL;
	a = ntohl(nla_get_be32(info->attrs[KIVO_ATTR_ADDR]));

	down(&kivo_wlock);
	list_for_each_entry_safe(n, tmp, &kivo_networks, list) {
		if (a && (a & n->mask) != n->addr)
			continue;
		list_del_rcu(&n->list);
		kfree_rcu(n, rcu);
		if (a)
			break;
	}
	up(&kivo_wlock);
	return 0;
}

/* ---------------------------------------------------------------------- */
/* Unknown-source reports */

static struct kivo_entry_u *kivo_entry_u_find(__be32 addr)
{
	struct kivo_entry_u *e;

	list_for_each_entry_rcu(e, &kivo_list1_u[kivo_addr_bucket(addr)], hash)
		if (e->addr == addr)
			return e;
	return NULL;
}

static inline bool kivo_recently_reported(const struct kivo_entry_u *e)
{
	return jiffies_to_msecs(jiffies - READ_ONCE(e->tstamp)) < KIVO_REPEAT_MS;
}

static void kivo_report_send(struct sk_buff *msg, void *hdr)
{
	genlmsg_end(msg, hdr);
	genlmsg_multicast(&kivo_nl_family, msg, 0, 0, GFP_KERNEL);
}

static void kivo_process_queue(struct work_struct *work)
{
	struct sk_buff *msg = NULL, *skb;
	struct kivo_entry_u *e;
	struct nlattr *nest;
	void *hdr = NULL;
	int n = 1;

again:
	while ((skb = skb_dequeue(&kivo_queue)) != NULL) {
		__be32 src = ip_hdr(skb)->saddr;

		rcu_read_lock();
		e = kivo_entry_u_find(src);
		rcu_read_unlock();
		if (e) {
			if (kivo_recently_reported(e))
				goto next;
			WRITE_ONCE(e->tstamp, jiffies);
			list_move_tail(&e->lru, &kivo_list2_u);
		} else {
			e = kzalloc(sizeof(*e), GFP_KERNEL);
			/* Without an entry the source could not be rate
			 * limited: leave it for a later packet.
			 */
			if (!e)
				goto next;
			e->addr = src;
			e->tstamp = jiffies;
			list_add_tail_rcu(&e->hash, &kivo_list1_u[kivo_addr_bucket(src)]);
			list_add_tail(&e->lru, &kivo_list2_u);
		}

		if (!msg) {
			msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
			if (!msg)
				goto next;
			hdr = genlmsg_put(msg, 0, kivo_nl_family.mcgrp_offset,
					  &kivo_nl_family, 0, KIVO_REP_PKT);
			if (!hdr) {
				nlmsg_free(msg);
				msg = NULL;
				goto next;
			}
		}

		nest = nla_nest_start_noflag(msg, n);
		/* The packet's device may be gone: its index was recorded
		 * when it was queued.
		 */
		if (!nest ||
		    nla_put_u32(msg, KIVO_ATTR_IFINDEX, skb->skb_iif) ||
		    nla_put(msg, KIVO_ATTR_ETH_HDR, ETH_HLEN, skb_mac_header(skb)) ||
		    nla_put(msg, KIVO_ATTR_IP_HDR, sizeof(struct iphdr),
			    skb_network_header(skb))) {
			if (nest)
				nla_nest_cancel(msg, nest);
			goto next;
		}
		nla_nest_end(msg, nest);

		if (msg->len > KIVO_REPORT_SEND_AT) {
			kivo_report_send(msg, hdr);
			msg = NULL;
			n = 1;
		} else {
			n++;
		}
next:
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	}

	while (!list_empty(&kivo_list2_u)) {
		e = list_first_entry(&kivo_list2_u, struct kivo_entry_u, lru);
		if (jiffies_to_msecs(jiffies - e->tstamp) < KIVO_EXPIRY_MS)
			break;
		list_del(&e->lru);
		list_del_rcu(&e->hash);
		kfree_rcu(e, rcu);
	}

	synchronize_rcu();
	if (!skb_queue_empty(&kivo_queue))
		goto again;

	if (msg)
		kivo_report_send(msg, hdr);

	if (!list_empty(&kivo_list2_u)) {
		if (READ_ONCE(kivo_stopping))
			return;
		mod_timer(&kivo_timer_u, jiffies + msecs_to_jiffies(KIVO_TIMER_MS));
	} else {
		del_timer(&kivo_timer_u);
	}
}

static void kivo_start_queue_work(struct timer_list *t)
{
	queue_work(system_wq, &kivo_queue_work);
}

/* ---------------------------------------------------------------------- */
/* Receive handler */

static rx_handler_result_t kivo_rx_drop(struct sk_buff *skb)
{
	kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	return RX_HANDLER_CONSUMED;
}

static rx_handler_result_t kivo_rx_discard(struct kivo_session *s, struct sk_buff *skb)
{
	s->dev->stats.rx_dropped++;
	atomic_dec(&s->refs);
	return kivo_rx_drop(skb);
}

static bool kivo_should_translate(struct kivo_session *s, struct sk_buff *skb,
				  struct net_device *in)
{
	struct flowi4 fl4 = {};
	struct rtable *rt;
	bool nat;

	if (!list_empty(&kivo_networks))
		return !kivo_in_networks(ip_hdr(skb)->daddr);

	fl4.daddr = ip_hdr(skb)->daddr;
	rt = ip_route_output_key(dev_net(in), &fl4);
	if (IS_ERR(rt))
		return false;
	if (rt->rt_gw_family == AF_INET && rt->rt_gw4)
		nat = true;
	else
		nat = rt->dst.dev != READ_ONCE(s->link_dev) && rt->dst.dev != in;
	ip_rt_put(rt);
	return nat;
}

/* A packet of session s, whose in-flight count the caller raised. */
static rx_handler_result_t kivo_recv_session(struct kivo_session *s,
					     struct sk_buff *skb,
					     struct net_device *in)
{
	u64 mac = kivo_mac_key(eth_hdr(skb)->h_source);
	struct kivo_pcpu_stats *st;
	__be32 addr;

	if (READ_ONCE(s->learn)) {
		if (kivo_hwaddr_get(s) != mac)
			kivo_hwaddr_set(s, mac);
	} else if (kivo_hwaddr_get(s) != mac) {
		return kivo_rx_discard(s, skb);
	}

	addr = READ_ONCE(s->addr);
	if (skb->protocol == htons(ETH_P_IP) && (__force u32)addr > 1 &&
	    kivo_should_translate(s, skb, in) &&
	    kivo_do_nat(skb, addr, KIVO_NAT_SRC))
		return kivo_rx_discard(s, skb);

	skb->dev = s->dev;
	skb->skb_iif = s->dev->ifindex;
	memset(skb->cb, 0, sizeof(skb->cb));
	st = this_cpu_ptr(s->rx_stats);
	st->packets++;
	st->bytes += skb->len;
	atomic_dec(&s->refs);
	return RX_HANDLER_ANOTHER;
}

static rx_handler_result_t kivo_recv_ipv4(struct sk_buff *skb,
					  struct net_device *in,
					  const struct kivo_iface *iface)
{
	struct net_device *rdev = NULL;
	struct kivo_entry_u *e;
	struct kivo_excl *x;
	struct flowi4 fl4 = {};
	struct rtable *rt;
	__be32 src;

	if (!pskb_may_pull(skb, skb_network_offset(skb) + sizeof(struct iphdr)))
		return RX_HANDLER_PASS;
	src = ip_hdr(skb)->saddr;
	if (src == 0 || src == htonl(INADDR_BROADCAST))
		return RX_HANDLER_PASS;

	fl4.daddr = src;
	rt = ip_route_output_key(dev_net(in), &fl4);
	if (!IS_ERR(rt)) {
		rdev = rt->dst.dev;
		if (rdev->netdev_ops == &kivo_netdev_ops) {
			struct kivo_session *s = netdev_priv(rdev);

			atomic_inc(&s->refs);
			ip_rt_put(rt);
			return kivo_recv_session(s, skb, in);
		}
		ip_rt_put(rt);
	}

	if (iface->mode == KIVO_MODE_OFF)
		return RX_HANDLER_PASS;
	if (rdev == in) {
		if (iface->mode == KIVO_MODE_FOREIGN)
			return RX_HANDLER_PASS;
	} else if (iface->mode == KIVO_MODE_LOCAL) {
		return kivo_rx_drop(skb);
	}

	list_for_each_entry_rcu(x, &kivo_excl_list[kivo_addr_bucket(src)], list)
		if (x->addr == src)
			return RX_HANDLER_PASS;
	if (!list_empty(&kivo_networks) && !kivo_in_networks(src))
		return RX_HANDLER_PASS;
	e = kivo_entry_u_find(src);
	if (e && kivo_recently_reported(e))
		return kivo_rx_drop(skb);
	if (skb_queue_len(&kivo_queue) > KIVO_QUEUE_MAX || READ_ONCE(kivo_stopping))
		return kivo_rx_drop(skb);

	/* The queue holds no device reference: the report uses the recorded
	 * input index only.
	 */
	skb->skb_iif = in->ifindex;
	skb->dev = NULL;
	skb_queue_tail(&kivo_queue, skb);
	queue_work(system_wq, &kivo_queue_work);
	return RX_HANDLER_CONSUMED;
}

static rx_handler_result_t kivo_recv_ipv6(struct sk_buff *skb,
					  struct net_device *in,
					  const struct kivo_iface *iface)
{
	const struct ipv6hdr *ip6h;
	struct net_device *rdev = NULL;
	struct kivo_session *s;
	struct dst_entry *dst;
	struct flowi6 fl6 = {};

	if (!pskb_may_pull(skb, skb_network_offset(skb) + sizeof(struct ipv6hdr)))
		return RX_HANDLER_PASS;
	ip6h = ipv6_hdr(skb);

	if (ip6h->saddr.s6_addr16[0] == htons(0xfe80)) {
		u64 key = kivo_mac_key(eth_hdr(skb)->h_source);

		list_for_each_entry_rcu(s, &kivo_list3[kivo_mac_bucket(key)], entry3) {
			if (kivo_hwaddr_get(s) == key) {
				atomic_inc(&s->refs);
				return kivo_recv_session(s, skb, in);
			}
		}
		return RX_HANDLER_PASS;
	}

	/* With IPv6 disabled at boot there are no routing tables to look in:
	 * the lookup counts as failed.
	 */
	if (ipv6_mod_enabled()) {
		fl6.daddr = ip6h->saddr;
		dst = ip6_route_output(dev_net(in), NULL, &fl6);
		rdev = dst->dev;
		if (!dst->error && rdev && rdev->netdev_ops == &kivo_netdev_ops) {
			s = netdev_priv(rdev);
			atomic_inc(&s->refs);
			dst_release(dst);
			return kivo_recv_session(s, skb, in);
		}
		dst_release(dst);
	}

	if (iface->mode == KIVO_MODE_OFF ||
	    (iface->mode == KIVO_MODE_FOREIGN && rdev == in))
		return RX_HANDLER_PASS;
	return kivo_rx_drop(skb);
}

static rx_handler_result_t kivo_recv(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	struct net_device *in = skb->dev;
	const struct kivo_iface *iface;

	/* Sessions and lists belong to the initial namespace. A lower device
	 * moved elsewhere is detached only by the next command or unload, and
	 * its entry may already be gone: touch nothing of the module's.
	 */
	if (!net_eq(dev_net(in), &init_net))
		return RX_HANDLER_PASS;
	iface = rcu_dereference(in->rx_handler_data);
	if (!iface || skb->pkt_type == PACKET_LOOPBACK)
		return RX_HANDLER_PASS;
	if (skb->protocol == htons(ETH_P_IP))
		return kivo_recv_ipv4(skb, in, iface);
	if (skb->protocol == htons(ETH_P_IPV6))
		return kivo_recv_ipv6(skb, in, iface);
	return RX_HANDLER_PASS;
}

/* ---------------------------------------------------------------------- */
/* Family and module lifecycle */

static const struct nla_policy kivo_nl_policy[KIVO_ATTR_MAX + 1] = {
	[KIVO_ATTR_ADDR] = { .type = NLA_U32 },
	[KIVO_ATTR_PEER_ADDR] = { .type = NLA_U32 },
	[KIVO_ATTR_MAC_LEARN] = { .type = NLA_U32 },
	[KIVO_ATTR_HWADDR] = { .type = NLA_BINARY, .len = ETH_ALEN },
	[KIVO_ATTR_MASK] = { .type = NLA_U32 },
	[KIVO_ATTR_IFINDEX] = { .type = NLA_U32 },
	[KIVO_ATTR_LINK_IFINDEX] = { .type = NLA_U32 },
	[KIVO_ATTR_ETH_HDR] = { .type = NLA_UNSPEC },
	[KIVO_ATTR_IP_HDR] = { .type = NLA_UNSPEC },
	[KIVO_ATTR_MODE] = { .type = NLA_U8 },
	[KIVO_ATTR_ARP_HDR] = { .type = NLA_UNSPEC },
};

static const struct genl_ops kivo_nl_ops[] = {
	{ .cmd = KIVO_CMD_NOOP, .doit = kivo_nl_cmd_noop },
	{ .cmd = KIVO_CMD_CREATE, .doit = kivo_nl_cmd_create, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_DELETE, .doit = kivo_nl_cmd_delete, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_MODIFY, .doit = kivo_nl_cmd_modify, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_GET, .dumpit = kivo_nl_cmd_dump_sessions },
	{ .cmd = KIVO_CMD_ADD_IF, .doit = kivo_nl_cmd_add_interface, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_DEL_IF, .doit = kivo_nl_cmd_del_interface, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_ADD_EXCLUDE, .doit = kivo_nl_cmd_add_exclude, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_DEL_EXCLUDE, .doit = kivo_nl_cmd_del_exclude, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_ADD_NET, .doit = kivo_nl_cmd_add_net, .flags = GENL_ADMIN_PERM },
	{ .cmd = KIVO_CMD_DEL_NET, .doit = kivo_nl_cmd_del_net, .flags = GENL_ADMIN_PERM },
};

/* The group carries other hosts' packet headers: administrators only. */
static const struct genl_multicast_group kivo_nl_mcgs[] = {
	{
		.name = "Packet",
		.flags = GENL_MCAST_CAP_NET_ADMIN,
	},
};

static struct genl_family kivo_nl_family = {
	.name = "KiVo",
	.version = 2,
	.hdrsize = 0,
	.maxattr = KIVO_ATTR_MAX,
	.policy = kivo_nl_policy,
	.netnsok = false,
	.parallel_ops = false,
	.module = THIS_MODULE,
	.ops = kivo_nl_ops,
	.n_ops = ARRAY_SIZE(kivo_nl_ops),
	.resv_start_op = KIVO_CMD_DEL_NET,
	.mcgrps = kivo_nl_mcgs,
	.n_mcgrps = ARRAY_SIZE(kivo_nl_mcgs),
};

/*
 * A namespace being dismantled leaves the namespace list before its devices
 * are moved back or unregistered, so the walk of delete-interface and unload
 * cannot reach them meanwhile. Pre-exit runs for such a namespace before any
 * of that: its devices lose the handler here, and the entry goes with it,
 * from the interface list or, when delete-interface got there first, from
 * the hidden ones.
 */
static void __net_exit kivo_net_pre_exit(struct net *net)
{
	struct kivo_iface *iface;
	struct net_device *dev;

	rtnl_lock();
	for_each_netdev(net, dev) {
		if (rtnl_dereference(dev->rx_handler) != kivo_recv)
			continue;
		iface = rtnl_dereference(dev->rx_handler_data);
		netdev_rx_handler_unregister(dev);
		list_del(&iface->list);
		kfree_rcu(iface, rcu);
	}
	rtnl_unlock();
}

static struct pernet_operations kivo_net_ops = {
	.pre_exit = kivo_net_pre_exit,
};

static int __init kivo_init(void)
{
	int i, err;

	printk("KiVo session driver v1.11\n");

	for (i = 0; i < KIVO_BUCKETS; i++) {
		INIT_LIST_HEAD(&kivo_list[i]);
		INIT_LIST_HEAD(&kivo_list3[i]);
		INIT_LIST_HEAD(&kivo_list1_u[i]);
		INIT_LIST_HEAD(&kivo_excl_list[i]);
	}
	INIT_WORK(&kivo_queue_work, kivo_process_queue);
	skb_queue_head_init(&kivo_queue);

	/* Before the family: no handler exists without the pre-exit method. */
	err = register_pernet_device(&kivo_net_ops);
	if (err)
		return err;
	err = genl_register_family(&kivo_nl_family);
	if (err) {
		printk(KERN_INFO "kivo: can't register netlink interface\n");
		unregister_pernet_device(&kivo_net_ops);
		return err;
	}
	return 0;
}

/* The timer queues the work and the work re-arms the timer: shut the timer
 * down first, then the work, then the queue. The caller has set
 * kivo_stopping, so neither a running work item nor the receive handler can
 * revive them.
 */
static void kivo_stop_reports(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
	timer_shutdown_sync(&kivo_timer_u);
#else
	del_timer_sync(&kivo_timer_u);
	cancel_work_sync(&kivo_queue_work);
	del_timer_sync(&kivo_timer_u);
#endif
	cancel_work_sync(&kivo_queue_work);
	skb_queue_purge(&kivo_queue);
}

static void __exit kivo_fini(void)
{
	struct kivo_session *s, *stmp;
	struct kivo_iface *iface, *itmp;
	struct kivo_entry_u *e, *etmp;
	struct kivo_network *n, *ntmp;
	int i;

	/* Reports stop while their family still exists: once no receive
	 * handler can queue any more, the timer and the work item go.
	 */
	WRITE_ONCE(kivo_stopping, true);
	synchronize_net();
	kivo_stop_reports();

	genl_unregister_family(&kivo_nl_family);

	down(&kivo_wlock);
	up(&kivo_wlock);

	rtnl_lock();
	list_for_each_entry_safe(iface, itmp, &kivo_interfaces, list)
		kivo_iface_remove(iface);
	rtnl_unlock();
	synchronize_net();

	for (i = 0; i < KIVO_BUCKETS; i++)
		INIT_LIST_HEAD(&kivo_list[i]);

	/* Before anything that waits for a namespace's dismantling: that may
	 * itself wait for a link reference that only a session lets go.
	 */
	list_for_each_entry_safe(s, stmp, &kivo_list2, entry2) {
		struct net_device *link = s->link_dev;

		list_del(&s->entry2);
		unregister_netdev(s->dev);
		if (link)
			dev_put(link);
	}

	/* Waits for namespaces being dismantled, whose devices the walk above
	 * could not reach, to have passed the pre-exit method; what is still
	 * hidden then belonged to devices that are gone.
	 */
	unregister_pernet_device(&kivo_net_ops);
	list_for_each_entry_safe(iface, itmp, &kivo_ifaces_hidden, list) {
		list_del(&iface->list);
		kfree_rcu(iface, rcu);
	}

	rcu_barrier();

	list_for_each_entry_safe(e, etmp, &kivo_list2_u, lru) {
		list_del(&e->lru);
		kfree(e);
	}

	clean_excl_list();

	list_for_each_entry_safe(n, ntmp, &kivo_networks, list) {
		list_del(&n->list);
		kfree(n);
	}

	synchronize_rcu();
}

module_init(kivo_init);
module_exit(kivo_fini);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Per-subscriber session network devices");
