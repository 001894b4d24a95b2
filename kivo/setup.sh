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

# The Debian archive this machine uses: the first enabled "deb" source of the
# suite with the main component, from the deb822 .sources files, else from
# the one-line lists.
archive_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk -v suite="$suite" '
      function has(list, word,   n, i, w) {
        n = split(list, w, /[ \t]+/)
        for (i = 1; i <= n; i++) if (w[i] == word) return 1
        return 0
      }
      function stanza() {
        if (has(f["types"], "deb") && f["enabled"] != "no" && has(f["suites"], suite) &&
            has(f["components"], "main")) { split(f["uris"], u, /[ \t]+/); print u[1]; found = 1; exit }
        delete f; key = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { stanza(); next }
      /^[ \t]/ { if (key != "") { f[key] = f[key] " " $0; gsub(/^[ \t]+/, "", f[key]) }; next }
      { key = tolower(substr($0, 1, index($0, ":") - 1)); v = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", v); f[key] = v }
      END { if (!found) stanza() }' "$f" | head -n1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
      awk -v suite="$suite" '$1 == "deb" && $3 == suite { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit } }'
  done
}
archive=$(archive_uri | sed -n '/./{s#/*$##;p;q}')
if [[ -z "$archive" ]]; then
  echo "kivo: no Debian archive for $suite main in the apt sources (/etc/apt/sources.list.d/*.sources, /etc/apt/sources.list)" >&2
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
