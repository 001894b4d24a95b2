#!/usr/bin/env bash
# The build switch KIVO_HEAD_PINNED as kbuild reads it: each value either
# builds the module with or without the pinned heads, or stops the build with
# a message that names it. Only the preprocessing step runs: the flags are
# those of the whole build.
# Usage: build-switch.sh KERNEL_HEADERS SOURCE_DIR
set -uo pipefail
headers=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# value, expected: pinned, normal or refused
while read -r value expected; do
  [[ $value == '""' ]] && value=
  dir=$work/$RANDOM$RANDOM
  mkdir -p "$dir" && cp "$src/kivo.c" "$src/Kbuild" "$dir/"
  got=normal
  if ! make -s -C "$headers" M="$dir" CONFIG_DEBUG_INFO_BTF_MODULES= \
      KIVO_HEAD_PINNED="$value" kivo.i >"$dir/out" 2>&1; then
    got=refused
    grep -q "KIVO_HEAD_PINNED='$value'" "$dir/out" || got="refused without naming the value"
  elif grep -q -- -DKIVO_HEAD_PINNED "$dir/.kivo.i.cmd"; then
    got=pinned
  fi
  if [[ $got == "$expected" ]]; then
    echo "ok - KIVO_HEAD_PINNED='$value': $got"
  else
    echo "not ok - KIVO_HEAD_PINNED='$value': $got, expected $expected"
    sed 's/^/#   /' "$dir/out"
    failed=1
  fi
done <<'TABLE'
y pinned
1 pinned
yes pinned
true pinned
"" normal
n normal
0 normal
bogus refused
TABLE
exit $failed
