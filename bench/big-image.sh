#!/usr/bin/env bash
# Builds the benchmarks' big image and pushes it over plain HTTP as
# <registry host:port>/bench-big:1: the demo's busybox:1 (already pushed there
# by demo/build-images.sh) plus folder trees of this machine as one more
# layer, each at its own path: by default Debian's Python and Perl library
# trees, about 150 MB in 6,000-7,000 files; the trees given instead, when
# given (bench/run --quick passes a small one). Prints the size and file count
# it added.
# Usage: big-image.sh <registry host:port> [tree...]
set -euo pipefail

if [[ $# -lt 1 || -z $1 ]]; then
  echo "usage: $0 <registry host:port> [tree...]" >&2
  exit 64
fi
registry=$1
shift
trees=()
if [[ $# -gt 0 ]]; then
  for tree in "$@"; do
    [[ -d $tree ]] || { echo "big-image: $tree is no folder" >&2; exit 1; }
    trees+=("$(realpath "$tree")")
  done
else
  triplet=$(gcc -dumpmachine 2> /dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
  for tree in /usr/lib/python3.* /usr/lib/python3/dist-packages /usr/share/perl /usr/share/perl5 \
    "/usr/lib/$triplet/perl" "/usr/lib/$triplet/perl5"; do
    [[ -d $tree ]] && trees+=("$tree")
  done
fi
if [[ ${#trees[@]} -eq 0 ]]; then
  echo "big-image: no Python or Perl library tree on this machine" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirn-bench-big.XXXXXX")
trap 'rm -rf "$work"' EXIT
layout=$work/layout
skopeo --insecure-policy copy --quiet --src-tls-verify=false "docker://$registry/busybox:1" "oci:$layout:busybox"
umoci unpack --image "$layout:busybox" "$work/bundle" > /dev/null
# cp -a keeps modes and symbolic links, as a package install lays them out.
for tree in "${trees[@]}"; do
  mkdir -p "$work/bundle/rootfs$(dirname "$tree")"
  cp -a "$tree" "$work/bundle/rootfs$tree"
done
umoci repack --image "$layout:big" "$work/bundle" > /dev/null
skopeo --insecure-policy copy --quiet --dest-tls-verify=false "oci:$layout:big" "docker://$registry/bench-big:1"
echo "big-image: pushed $registry/bench-big:1 with $(du -sch "${trees[@]}" | tail -n 1 | cut -f1) in" \
  "$(find "${trees[@]}" -type f | wc -l) files from ${trees[*]}"
