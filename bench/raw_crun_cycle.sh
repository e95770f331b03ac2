#!/usr/bin/env bash
# The floor under the Linux runtime's container cycle: the same steps done by
# hand. Copies the snapshot sparsely, loop-mounts it, makes the network
# namespace and veth with 7 ip commands, puts the given config.json in the
# bundle, runs crun create and start, and polls until the container answers
# HTTP 200 on PORT (80 when not given). Then kills it with TERM and deletes everything it made.
# Prints: "create_start_ms first_200_ms stop_delete_ms".
# Usage: raw_crun_cycle.sh SNAPSHOT CONFIG_JSON WORK_DIR NETNS VETH ADDRESS GATEWAY BRIDGE [PORT]
set -euo pipefail

snapshot=$1 config=$2 work=$3 netns=$4 veth=$5 address=$6 gateway=$7 bridge=$8 port=${9:-80}
state="$work/oci"
bundle="$work/bundle"
id="raw-$$"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# GET / over bash's own TCP support; true on a 200.
answers_200() {
  local status
  # The braces keep bash's own message about a refused connection quiet.
  { exec 3<>"/dev/tcp/$1/$port"; } 2> /dev/null || return 1
  printf 'GET / HTTP/1.0\r\n\r\n' >&3
  status=$(head -c 12 <&3)
  exec 3<&-
  [[ "$status" == "HTTP/1."?" 200" ]]
}

cleanup() {
  crun --root "$state" delete --force "$id" >/dev/null 2>&1 || true
  umount "$bundle/rootfs" 2>/dev/null || true
  ip netns del "$netns" 2>/dev/null || true
  ip link del "$veth" 2>/dev/null || true
  rm -rf "$bundle" "$state" "$work/rootfs.ext4"
}
trap cleanup EXIT

started=$(now_ms)
mkdir -p "$bundle/rootfs" "$state"
cp --sparse=always "$snapshot" "$work/rootfs.ext4"
mount -o loop,noinit_itable "$work/rootfs.ext4" "$bundle/rootfs"
ip netns add "$netns"
# eth0's MAC made of its address, as the engine makes it.
ip link add "$veth" type veth peer name eth0 address "$(printf '02:6d:%02x:%02x:%02x:%02x' ${address//./ })" \
  netns "$netns"
ip link set dev "$veth" master "$bridge" up
ip -n "$netns" addr add "$address/24" dev eth0
ip -n "$netns" link set dev lo up
ip -n "$netns" link set dev eth0 up
ip -n "$netns" route add default via "$gateway"
cp "$config" "$bundle/config.json"
touch "$bundle/hosts" "$bundle/hostname" "$bundle/resolv.conf"
crun --root "$state" create --bundle "$bundle" --pid-file "$bundle/init.pid" "$id" </dev/null >/dev/null 2>&1
crun --root "$state" start "$id"
created=$(now_ms)
until answers_200 "$address"; do sleep 0.005; done
answered=$(now_ms)

crun --root "$state" kill "$id" TERM
while [ -e "/proc/$(cat "$bundle/init.pid")" ] && ! grep -q '^State:.*Z' "/proc/$(cat "$bundle/init.pid")/status" 2>/dev/null; do
  sleep 0.002
done
cleanup
trap - EXIT
finished=$(now_ms)
echo "$((created - started)) $((answered - started)) $((finished - answered))"
