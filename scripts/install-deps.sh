#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Asks dpkg-query
# which are missing and installs only those, so a second run does nothing
# and makes no network call.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config lld
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libyaml-dev nlohmann-json3-dev libicu-dev uuid-dev libasio-dev libcli11-dev
  libcurl4-openssl-dev libarchive-dev libzstd-dev libfmt-dev
  googletest libgtest-dev libgmock-dev
  e2fsprogs btrfs-progs
  libssl-dev docker-registry skopeo umoci busybox-static openssl
  crun runc catatonit iproute2
  tmux jq zsh fish curl
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
else
  as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
