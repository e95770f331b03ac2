# What an engine leaves on the host, and a wait for a condition (sourced by
# scripts/demo and bench/run; scripts/registry.sh and bench/lib use it).

# engine_namespace <data root>: the first 8 hex digits of the SHA-256 of the
# data root, by which the runtime names everything of that engine: its folder
# below /run/mirn, its network namespaces ("mirn-<namespace>-…") and its leases.
engine_namespace() { printf '%s' "$1" | sha256sum | cut -c1-8; }

# engine_leases <namespace>: the address lease files of that engine's
# containers, one a line (leases of all engines share /run/mirn/ipam).
engine_leases() {
  [[ -d /run/mirn/ipam ]] && grep -ls -- "$1" /run/mirn/ipam/* 2> /dev/null
  return 0
}

# mounts_below <folder...>: mount points at or below one of the folders,
# deepest first.
mounts_below() {
  local folder
  for folder in "$@"; do
    awk -v f="$folder" '$5 == f || index($5, f "/") == 1 { print $5 }' /proc/self/mountinfo
  done | sort -r -u
}

# wait_until <tenths> <command...>: runs the command every 0.1 s, at most
# <tenths> times, until it succeeds; fails when it never did.
wait_until() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
