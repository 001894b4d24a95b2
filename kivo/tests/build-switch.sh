#!/usr/bin/env bash
# The build switch KIVO_HEAD_PINNED as kbuild reads it: each value either
# builds the module with or without the pinned heads, or stops the build with
# a message that names it. Only the preprocessing step runs, for every value
# at once: the flags are those of the whole build.
# Usage: build-switch.sh KERNEL_HEADERS SOURCE_DIR
set -uo pipefail
headers=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# value and what it must give: pinned, normal or refused
table=(y pinned 1 pinned yes pinned true pinned "" normal n normal 0 normal bogus refused)
for ((i = 0; i < ${#table[@]}; i += 2)); do
  mkdir -p "$work/$i" && cp "$src/kivo.c" "$src/Kbuild" "$work/$i/"
  make -s -C "$headers" M="$work/$i" CONFIG_DEBUG_INFO_BTF_MODULES= \
    KIVO_HEAD_PINNED="${table[i]}" kivo.i >"$work/$i/out" 2>&1 &
  pids[i]=$!
done
failed=0
for ((i = 0; i < ${#table[@]}; i += 2)); do
  value=${table[i]} expected=${table[i + 1]} got=normal
  if ! wait "${pids[i]}"; then
    got=refused
    grep -q "KIVO_HEAD_PINNED='$value'" "$work/$i/out" || got="refused without naming the value"
  elif grep -q -- -DKIVO_HEAD_PINNED "$work/$i/.kivo.i.cmd"; then
    got=pinned
  fi
  if [[ $got == "$expected" ]]; then
    echo "ok - KIVO_HEAD_PINNED='$value': $got"
  else
    echo "not ok - KIVO_HEAD_PINNED='$value': $got, expected $expected"
    sed 's/^/#   /' "$work/$i/out"
    failed=1
  fi
done
exit $failed
