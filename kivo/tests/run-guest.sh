#!/usr/bin/env bash
# Boots the guest with the given kernel and initramfs under software emulation
# and judges the run by the guest's closing "N passed, N failed" line only:
# qemu's own exit status says nothing about the guest.
# Usage: run-guest.sh VMLINUX INITRAMFS LOG [TIMEOUT_SECONDS [KERNEL_ARGS]]
set -uo pipefail
kernel=$1 initrd=$2 log=$3 limit=${4:-500} extra=${5:-}
# Two guest CPUs on one emulation thread: the guest keeps its SMP paths, while
# multi-threaded emulation was seen to crash the guest's own code patching
# (int3 oopses, lockups) when the host is overloaded. The e1000 NIC has no
# peer: a device driven by a real NIC driver, for the namespace cases only.
timeout --foreground -k 10 "$limit" qemu-system-x86_64 -accel tcg,thread=single -smp 2 -m 256M \
  -nographic -nodefaults -serial stdio -no-reboot -nic none -device e1000 \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet $extra" </dev/null 2>&1 | tr -d '\r' | tee "$log"
summary=$(grep -aE '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n1)
if [[ -z "$summary" ]]; then
  echo "run-guest: no summary line from the guest" >&2
  exit 1
fi
read -r passed _ failed _ <<<"$summary"
if (( failed != 0 || passed == 0 )); then
  echo "run-guest: $summary" >&2
  exit 1
fi
