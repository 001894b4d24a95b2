#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, iproute2's ip with its libraries, the
# kernel's own veth/dummy/tun modules, 802.1Q and IPIP with what they need, the
# e1000 NIC driver, bridge, GRE and PPPoE (not loaded at boot), both builds of the
# module under test and the test program.
# Usage: mkinitramfs.sh OUT KERNEL_ROOT RELEASE KIVO_KO SQUAT_KO PINNED_KO GUEST_PROGRAM INIT
set -euo pipefail
out=$1 kroot=$2 rel=$3 ko=$4 squat=$5 pinned=$6 prog=$7 init=$8
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage"/{bin,sbin,dev,proc,sys,tmp,run,etc,lib,lib64,iproute,var/run/netns}
cp /bin/busybox "$stage/bin/busybox"
ln -s busybox "$stage/bin/sh"

ip=$(command -v ip)
cp "$ip" "$stage/iproute/ip"
ldd "$ip" | awk '/=>/ {print $3} /ld-linux/ {print $1}' | while read -r lib; do
  [[ -f "$lib" ]] || continue
  mkdir -p "$stage$(dirname "$lib")"
  cp -L "$lib" "$stage$lib"
done

moddir=$kroot/lib/modules/$rel/kernel
copy_module() {
  local name
  name=$(basename "$1")
  if [[ -f "$moddir/$1.ko.xz" ]]; then
    xz -dc "$moddir/$1.ko.xz" > "$stage/lib/$name.ko"
  else
    cp "$moddir/$1.ko" "$stage/lib/$name.ko"
  fi
}
# init.sh loads them in the order of lib/modules.load: dependencies first.
: > "$stage/lib/modules.load"
for m in drivers/net/veth drivers/net/dummy drivers/net/tun net/llc/llc net/802/stp \
         net/802/garp net/802/mrp net/8021q/8021q net/ipv4/tunnel4 net/ipv4/ip_tunnel \
         net/ipv4/ipip drivers/net/ethernet/intel/e1000/e1000; do
  copy_module "$m"
  basename "$m" >> "$stage/lib/modules.load"
done
# Loaded by the cases that need them (bridge needs llc and stp, ip_gre
# needs ip_tunnel, pppoe the rest): their devices stay out of every other case.
for m in net/bridge/bridge net/ipv4/gre net/ipv4/ip_gre drivers/net/slip/slhc \
         drivers/net/ppp/ppp_generic drivers/net/ppp/pppox drivers/net/ppp/pppoe; do
  copy_module "$m"
done
cp "$ko" "$stage/lib/kivo.ko"
cp "$squat" "$stage/lib/kivo_squat.ko"
cp "$pinned" "$stage/lib/kivo_pinned.ko"
cp "$prog" "$stage/bin/kivo_guest"
cp "$init" "$stage/init"
chmod +x "$stage/init"
echo "nobody:x:65534:65534:nobody:/:/bin/sh" > "$stage/etc/passwd"

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$out.tmp"
mv "$out.tmp" "$out"
