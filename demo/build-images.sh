#!/usr/bin/env bash
# Builds the demo's images from Debian's busybox-static for this machine's
# architecture and pushes them over plain HTTP to the registry at
# <registry host:port>:
#   busybox:1    BusyBox with every applet linked in /bin
#   notes-db:1   busybox:1 plus the key-value server of demo-notes
#   notes-web:1  busybox:1 plus the notes page of demo-notes (a CGI script)
# The demo's templates name them demo.mirn.test/<name>:1. ".test" never
# resolves, so only a registry mirror for demo.mirn.test pointing at this
# registry makes them pullable.
#
# Files are added by unpacking an image into a bundle, changing its root
# filesystem and repacking it: repacking keeps every file's mode, so the
# scripts stay executable. Needs umoci, skopeo and busybox-static
# (scripts/install-deps.sh installs them).
#
# Given a second argument, the images are kept in that OCI layout folder and
# pushed from it again by later calls while this script, the files of
# images/ and busybox stay the same; calls at once wait for one another
# (the end-to-end tests push them to a registry of their own per test).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || -z $1 ]]; then
  echo "usage: $0 <registry host:port> [<layout folder to keep>]" >&2
  exit 64
fi
registry=$1
kept=${2:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
busybox=/bin/busybox

fail() {
  echo "build-images: $*" >&2
  exit 1
}

for tool in umoci skopeo; do
  command -v "$tool" > /dev/null || fail "$tool is missing; scripts/install-deps.sh installs it"
done
[[ -x $busybox ]] || fail "$busybox is missing; scripts/install-deps.sh installs busybox-static"

# The architecture in OCI's names, as the engine selects images.
case $(uname -m) in
  x86_64) architecture=amd64 ;;
  aarch64) architecture=arm64 ;;
  armv6* | armv7*) architecture=arm ;;
  i386 | i686) architecture=386 ;;
  ppc64le | s390x | riscv64) architecture=$(uname -m) ;;
  *) fail "no OCI architecture name for $(uname -m)" ;;
esac

# Unprivileged users unpack and repack with umoci's rootless mode; the files
# then belong to root inside the images either way.
rootless=()
if [[ $(id -u) -ne 0 ]]; then
  rootless=(--rootless)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirn-demo-images.XXXXXX")
trap 'rm -rf "$work"' EXIT
layout=$work/layout

# unpack <tag> <bundle>: the image's bundle, its root filesystem in <bundle>/rootfs.
unpack() {
  umoci unpack "${rootless[@]}" --image "$layout:$1" "$2" > /dev/null
}

# repack <bundle> <new tag> <umoci config options...>: the bundle's changes as
# a new layer on the image it was unpacked from, then that image's settings.
repack() {
  local bundle=$1 tag=$2
  shift 2
  umoci repack --image "$layout:$tag" "$bundle" > /dev/null
  umoci config --image "$layout:$tag" --os linux --architecture "$architecture" "$@" > /dev/null
  rm -rf "$bundle"
}

# Builds the three images into $layout.
build_layout() {
  umoci init --layout "$layout"

  # busybox:1
  umoci new --image "$layout:base"
  unpack base "$work/busybox"
  root=$work/busybox/rootfs
  mkdir -p "$root/bin" "$root/etc" "$root/root" "$root/tmp" "$root/www"
  chmod 1777 "$root/tmp"
  cp "$busybox" "$root/bin/busybox"
  for applet in $("$busybox" --list); do
    [[ $applet == busybox ]] || ln -s busybox "$root/bin/$applet"
  done
  printf 'root:x:0:0:root:/root:/bin/sh\nwww-data:x:33:33:www-data:/www:/bin/false\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$root/etc/passwd"
  printf 'root:x:0:\nwww-data:x:33:\nnogroup:x:65534:\n' > "$root/etc/group"
  repack "$work/busybox" busybox --config.env PATH=/usr/local/bin:/bin --config.cmd sh --config.workingdir /

  # notes-db:1
  unpack busybox "$work/notes-db"
  root=$work/notes-db/rootfs
  install -D -m 0755 "$here/images/notes-db/kv-server" "$root/usr/local/bin/kv-server"
  mkdir -p "$root/data"
  repack "$work/notes-db" notes-db --config.env KV_DATA=/data \
    --clear config.cmd --config.cmd nc --config.cmd -ll --config.cmd -p --config.cmd 7000 \
    --config.cmd -e --config.cmd /usr/local/bin/kv-server --config.exposedports 7000/tcp

  # notes-web:1
  unpack busybox "$work/notes-web"
  root=$work/notes-web/rootfs
  install -D -m 0755 "$here/images/notes-web/index.cgi" "$root/www/cgi-bin/index.cgi"
  repack "$work/notes-web" notes-web --clear config.cmd --config.cmd httpd --config.cmd -f --config.cmd -v \
    --config.cmd -p --config.cmd 8080 --config.cmd -h --config.cmd /www --config.exposedports 8080/tcp
}

if [[ -z $kept ]]; then
  build_layout
else
  # What the images are made of; the kept layout is made again when it changes.
  inputs=$(find "$here/images" -type f -print0 | sort -z | xargs -0 sha256sum "${BASH_SOURCE[0]}" "$busybox" | sha256sum)
  mkdir -p "$(dirname "$kept")"
  exec 9> "$kept.lock"
  flock 9
  if [[ ! -d $kept || $(cat "$kept.inputs" 2> /dev/null) != "$inputs" ]]; then
    rm -rf "$kept" "$kept.inputs"
    build_layout
    mv "$layout" "$kept"
    printf '%s\n' "$inputs" > "$kept.inputs"
  fi
  exec 9>&-
  layout=$kept
fi

for name in busybox notes-db notes-web; do
  skopeo --insecure-policy copy --quiet --dest-tls-verify=false "oci:$layout:$name" "docker://$registry/$name:1"
  echo "build-images: pushed $registry/$name:1 (linux/$architecture)"
done
