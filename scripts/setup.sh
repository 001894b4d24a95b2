#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (as root).
# Each deliverable lists its own Debian packages in <dir>/packages.txt and may
# bring a <dir>/setup.sh for anything beyond packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

packages=(build-essential cmake ninja-build pkg-config git googletest libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev llvm iproute2 util-linux procps kmod
          python3 curl ca-certificates iputils-ping)
deliverables=(skelder kivo nelvet cfgshim kelsh-login)
for dir in "${deliverables[@]}"; do
  list=$dir/packages.txt
  [[ -e "$list" ]] || continue
  while read -r name _; do
    [[ -z "$name" || "$name" == \#* ]] || packages+=("$name")
  done < "$list"
done

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"

for dir in "${deliverables[@]}"; do
  extra=$dir/setup.sh
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  bash "$extra"
done
