#!/usr/bin/env bash
# Fetches the two Debian kernels the module is tested on (bookworm's 6.1 and
# bookworm-backports' 6.12): image, headers and kbuild packages are unpacked
# into a cache folder, nothing is installed on the host and the machine's apt
# sources stay untouched (backports come from a private list, on the archive
# that those sources name). Idempotent.
#
# Layout: $KIVO_KERNELS/<series>/{release,root/,vmlinux,modules/}
set -euo pipefail
cache=${KIVO_KERNELS:-/var/cache/brenlo-kernels}
mkdir -p "$cache"

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
suite=bookworm

# The Debian archive this machine uses: as apt itself reads its sources, the
# first that serves packages of the suite's main component.
archive=$(apt-get indextargets --format '$(REPO_URI)' "Release: $suite" "Component: main" \
  "Target-Of: deb" 2>/dev/null | sed -n '1s#/*$##p' || true)
if [[ -z "$archive" ]]; then
  echo "kivo: no Debian archive for $suite main in the apt sources (apt-get update?)" >&2
  exit 1
fi

# A private apt state for bookworm-backports only.
bpo=$cache/apt-bpo
mkdir -p "$bpo/lists/partial" "$bpo/parts" "$bpo/archives/partial"
echo "deb [signed-by=$keyring] $archive $suite-backports main" > "$bpo/sources.list"
bpo_apt=(-o Dir::Etc::SourceList="$bpo/sources.list" -o Dir::Etc::SourceParts="$bpo/parts"
         -o Dir::State::Lists="$bpo/lists" -o Dir::Cache::Archives="$bpo/archives"
         -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="")

# Release name behind the linux-image-amd64 meta package of the given apt view.
image_release() {
  apt-cache "$@" depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: linux-image-\(.*-amd64\)$/\1/p' | grep -v unsigned | head -n1
}

# All packages of one release's image and headers, including the common
# headers and kbuild packages the arch headers refer to.
packages_for() {  # release, apt options...
  local rel=$1; shift
  local hdr="linux-headers-$rel"
  local deps
  deps=$(apt-cache "$@" depends "$hdr" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-\(headers\|kbuild\)-[^ ]*\)$/\1/p' | sort -u)
  echo "linux-image-$rel" "$hdr" $deps
}

extract_uncompressed() {  # bzImage, out
  # The bzImage carries an xz (6.1) or zstd (6.12) stream; the ELF inside boots
  # directly through the PVH entry, much faster than the real-mode path.
  local img=$1 out=$2 off
  off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$img" | head -n1 | cut -d: -f1 || true)
  if [[ -n "$off" ]]; then
    tail -c +$((off + 1)) "$img" | xz -dc 2>/dev/null > "$out.tmp" || true
  else
    off=$(LC_ALL=C grep -obUaP '\x28\xb5\x2f\xfd' "$img" | head -n1 | cut -d: -f1 || true)
    [[ -n "$off" ]] || { echo "no compressed stream in $img" >&2; return 1; }
    tail -c +$((off + 1)) "$img" | zstd -dcq 2>/dev/null > "$out.tmp" || true
  fi
  [[ "$(head -c 4 "$out.tmp" | od -An -tx1 | tr -d ' ')" == 7f454c46 ]] ||
    { echo "failed to decompress $img" >&2; return 1; }
  mv "$out.tmp" "$out"
}

fetch() {  # series, release, apt options...
  local series=$1 rel=$2; shift 2
  local dir=$cache/$series
  if [[ -f "$dir/release" && "$(cat "$dir/release")" == "$rel" && -s "$dir/vmlinux" ]]; then
    echo "kivo: kernel $rel already in $dir"
    return
  fi
  echo "kivo: fetching kernel $rel into $dir"
  rm -rf "$dir.new"
  mkdir -p "$dir.new/debs" "$dir.new/root"
  local pkgs
  pkgs=$(packages_for "$rel" "$@")
  (cd "$dir.new/debs" && apt-get -q -o APT::Sandbox::User=root "$@" download $pkgs)
  for deb in "$dir.new/debs"/*.deb; do
    dpkg-deb -x "$deb" "$dir.new/root"
  done
  rm -rf "$dir.new/debs"
  extract_uncompressed "$dir.new/root/boot/vmlinuz-$rel" "$dir.new/vmlinux"
  # The arch headers include the common headers by absolute path.
  sed -i "s#/usr/src/#$dir/root/usr/src/#" "$dir.new/root/usr/src/linux-headers-$rel/Makefile"
  depmod -b "$dir.new/root" "$rel"
  echo "$rel" > "$dir.new/release"
  rm -rf "$dir"
  mv "$dir.new" "$dir"
}

rel61=$(image_release)
[[ -n "$rel61" ]] || { echo "kivo: cannot resolve bookworm's kernel (apt-get update?)" >&2; exit 1; }
fetch 6.1 "$rel61"

apt-get "${bpo_apt[@]}" update -q >/dev/null
rel612=$(image_release "${bpo_apt[@]}")
[[ -n "$rel612" ]] || { echo "kivo: cannot resolve the backports kernel" >&2; exit 1; }
fetch 6.12 "$rel612" "${bpo_apt[@]}"
