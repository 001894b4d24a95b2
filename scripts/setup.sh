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
for list in */packages.txt; do
  while read -r name _; do
    [[ -z "$name" || "$name" == \#* ]] || packages+=("$name")
  done < "$list"
done

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"

for extra in */setup.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  bash "$extra"
done
