# bench/run's clean-up (sourced): what the machine looked like before, and,
# on EXIT, INT or TERM whatever failed, everything the run made removed again,
# ending with a list of what could not be removed. Everything runs inside the
# bench's own network namespace, so bridges, addresses, sysctls and nftables
# tables touched here are that namespace's; the rest (mounts, loop devices,
# cgroups, named network namespaces, leases, /dev/shm) is the machine's and is
# taken back item by item, never beyond what the run made.
#
# Needs: $scratch, $sockets (the engines' runtime folders; empty before it is
# made), say(), engine.sh, scripts/lib/engine-host.sh.

declare -A before_sysctl=()
before_nft_tables=
before_netns=
libpod_lock_before=false
cni_cache_before=false
declare -A libpod_parent_before=()

# The named network namespaces, one a line. On hybrid cgroup hosts an
# engine's namespaces are mounted in its private mount namespace: their files
# in /run/netns are empty here, and `ip netns list` says "Peer netns reference
# is invalid." for each while it still lists its name.
netns_names() { ip netns list 2> /dev/null | awk '{ print $1 }'; }

cgroup_hierarchies() {
  local hierarchy
  for hierarchy in /sys/fs/cgroup /sys/fs/cgroup/*; do
    [[ -d $hierarchy && ! -L $hierarchy && -e $hierarchy/cgroup.procs ]] && echo "$hierarchy"
  done
}

# The engines the run started (see engine.sh), by their runtime namespace,
# the record folder of one (read without starting a process: the clean-up
# asks often), and the cgroup folders the run made, one a line.
engine_namespaces() { cat "$scratch"/.bench/engines/*/namespace 2> /dev/null || true; }
engine_record() {
  local file namespace
  for file in "$scratch"/.bench/engines/*/namespace; do
    [[ -f $file ]] && read -r namespace < "$file" && [[ $namespace == "$1" ]] && echo "${file%/namespace}" && return 0
  done
  return 0
}
made_cgroups() { cat "$scratch/.bench/cgroups" 2> /dev/null || true; }

record_before() {
  mkdir -p "$scratch/.bench"
  local key
  for key in net.ipv4.ip_forward net.ipv4.conf.all.route_localnet net.ipv4.conf.default.route_localnet \
    net.ipv4.conf.lo.route_localnet; do
    before_sysctl[$key]=$(sysctl -n "$key")
  done
  before_netns=$(netns_names)
  [[ -e /dev/shm/libpod_lock ]] && libpod_lock_before=true
  [[ -e /var/lib/cni ]] && cni_cache_before=true
  local hierarchy
  for hierarchy in $(cgroup_hierarchies); do
    [[ -d $hierarchy/libpod_parent ]] && libpod_parent_before[$hierarchy]=1
  done
  # nft comes with the peer's packages, installed before the run enters its namespace.
  command -v nft > /dev/null && before_nft_tables=$(nft list tables 2> /dev/null)
  return 0
}

# Removes a cgroup folder and the empty folders below it, deepest first.
remove_cgroup_tree() {
  [[ -d $1 ]] && find "$1" -depth -type d -exec rmdir {} \; 2> /dev/null
  return 0
}

run_mirn_folders() {
  local namespace
  for namespace in $(engine_namespaces); do echo "/run/mirn/$namespace"; done
}

# The named network namespaces the run made that are still there: the
# bench's own (mirn-bench-), podman's (netns-) and its engines' containers'
# (mirn-<engine namespace>-). Other programs on the machine make theirs
# meanwhile: those are never listed, nor removed.
new_netns() {
  local name namespace pattern='^(mirn-bench-|netns-'
  for namespace in $(engine_namespaces); do pattern+="|mirn-$namespace-"; done
  pattern+=')'
  for name in $(netns_names); do
    grep -qxF "$name" <<< "$before_netns" || { [[ $name =~ $pattern ]] && echo "$name"; }
  done
  return 0
}

# What the run leaves on the machine, one line each; nothing when clean.
bench_leftovers() {
  local namespace hierarchy folder
  for namespace in $(engine_namespaces); do
    folder=$(engine_record "$namespace")
    [[ -n $(engine_pid_of "$folder") ]] && echo "engine process $(cat "$folder/pid")"
    engine_leases "$namespace" | sed 's/^/lease /'
    [[ -e /run/mirn/$namespace ]] && echo "folder /run/mirn/$namespace"
  done
  [[ -f $scratch/registry.pid ]] && kill -0 "$(cat "$scratch/registry.pid")" 2> /dev/null &&
    echo "registry process $(cat "$scratch/registry.pid")"
  [[ -n ${sockets:-} && -e $sockets ]] && echo "folder $sockets"
  new_netns | sed 's/^/network namespace /'
  mounts_below "$scratch" $(run_mirn_folders) | sed 's/^/mount /'
  losetup -nO NAME,BACK-FILE 2> /dev/null | awk -v f="$scratch/" 'index($2, f) == 1 { print "loop device " $1 " (" $2 ")" }'
  local cgroups
  cgroups=$(made_cgroups)
  for hierarchy in $(cgroup_hierarchies); do
    [[ -d $hierarchy/libpod_parent && -z ${libpod_parent_before[$hierarchy]:-} ]] && echo "cgroup $hierarchy/libpod_parent"
    for folder in $cgroups; do
      [[ -d $hierarchy$folder ]] && echo "cgroup $hierarchy$folder"
    done
  done
  [[ $libpod_lock_before == false && -e /dev/shm/libpod_lock ]] && echo "file /dev/shm/libpod_lock"
  ls -d /var/lib/cni/results/mirnbench* 2> /dev/null | sed 's/^/file /'
  [[ $cni_cache_before == false && -e /var/lib/cni ]] && echo "folder /var/lib/cni"
  ip -br link show 2> /dev/null | awk '$1 ~ /^(mirn0|mbench0|cni-mbench[0-9]|cni-podman[0-9]+|mv[0-9a-f]+|veth.*|mvbench.*)(@|$)/ { print "link " $1 }'
  local key
  for key in "${!before_sysctl[@]}"; do
    [[ $(sysctl -n "$key" 2> /dev/null) == "${before_sysctl[$key]}" ]] || echo "sysctl $key (was ${before_sysctl[$key]})"
  done
  if command -v nft > /dev/null; then
    nft list tables 2> /dev/null | while read -r table; do
      grep -qxF "$table" <<< "$before_nft_tables" || echo "nftables $table"
    done
  fi
  return 0
}

# Whether a process runs: a zombie waiting for its reaper has ended.
alive() {
  local stat
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 1
  # The state follows the command name, which may hold spaces and parentheses.
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# engine_pid_of <engine record folder>: the PID of that engine while it runs,
# nothing once it has ended. The machine reuses PIDs soon (a run starts
# thousands of processes), so the process must still be the engine on that
# record's control socket: a PID alone could name anyone's process.
engine_pid_of() {
  local pid socket
  [[ -f $1/pid && -f $1/socket ]] || return 0
  read -r pid < "$1/pid" && read -r socket < "$1/socket" || return 0
  alive "$pid" && grep -qzxF -- "$socket" "/proc/$pid/cmdline" 2> /dev/null && echo "$pid"
  return 0
}

engine_ended() { [[ -z $(engine_pid_of "$1") ]]; }

# Stops one engine: Shutdown with stop_containers, which mirn-launch follows
# with SIGKILL after 15 s, returning once the engine has ended. An engine still
# on its control socket after that gets SIGKILL here.
stop_engine_of() {
  local folder pid
  folder=$(engine_record "$1")
  pid=$(engine_pid_of "$folder")
  [[ -n $pid ]] || return 0
  engine_shutdown "$(basename "$folder")" > /dev/null 2>&1 || say "the engine $pid did not take Shutdown"
  engine_ended "$folder" && return 0
  # On hybrid hosts its mounts sit in its own mount namespace: seen there only while it lives.
  awk -v f="/run/mirn/$1/" 'index($5, f) == 1 { print "bench: the engine still had " $5 " mounted" }' \
    "/proc/$pid/mountinfo" >&2 2> /dev/null
  kill -KILL "$pid" 2> /dev/null
  wait_until 50 engine_ended "$folder"
  return 0
}

# Whatever an engine namespace left once its engine is gone: containers,
# network namespaces, leases, cgroups, mounts and its run folder.
remove_engine_remains() {
  local namespace=$1 name
  if [[ -d /run/mirn/$namespace/oci ]]; then
    for name in $(crun --root "/run/mirn/$namespace/oci" list -q 2> /dev/null); do
      detached crun --root "/run/mirn/$namespace/oci" delete --force "$name" > /dev/null 2>&1
    done
  fi
  for name in $(netns_names | awk -v p="mirn-$namespace-" 'index($1, p) == 1'); do
    ip netns del "$name" 2> /dev/null
  done
  engine_leases "$namespace" | xargs -r rm -f
  local hierarchy
  for hierarchy in $(cgroup_hierarchies); do
    for name in "$hierarchy"/mirn-"$namespace" "$hierarchy"/*/mirn-"$namespace"; do
      [[ -d $name ]] && remove_cgroup_tree "$name"
    done
  done
  for name in $(mounts_below "/run/mirn/$namespace"); do umount "$name" 2> /dev/null || umount -l "$name" 2> /dev/null; done
  rm -rf "/run/mirn/$namespace"
  return 0
}

# detached <command...>: runs the command as the engine runs crun: on hybrid
# cgroup hosts without the unified hierarchy, in a private mount namespace.
detached() {
  unshare -m --propagation slave sh -c 'umount /sys/fs/cgroup/unified 2>/dev/null; exec "$@"' detached "$@"
}

cleanup() {
  local status=$?
  set +e
  trap '' INT TERM
  say "cleaning up"
  local namespace name key hierarchy registry_stop
  # The registry takes a second or two to end on TERM: it ends while the engines stop.
  stop_registry "$scratch" &
  registry_stop=$!
  for namespace in $(engine_namespaces); do stop_engine_of "$namespace"; done
  wait "$registry_stop"
  peer_remove_all
  for namespace in $(engine_namespaces); do remove_engine_remains "$namespace"; done
  for name in $(new_netns); do ip netns del "$name" 2> /dev/null; done
  for name in $(ip -br link show 2> /dev/null | awk '$1 ~ /^(mbench0|cni-mbench[0-9]|cni-podman[0-9]+)(@|$)/ { sub(/@.*/, "", $1); print $1 }'); do
    ip link del "$name" 2> /dev/null
  done
  # mirn0 in this namespace came from the bench's engines; it goes once none of their leases is left.
  if ip link show mirn0 > /dev/null 2>&1; then
    local leases=
    for namespace in $(engine_namespaces); do
      leases+=$(engine_leases "$namespace")
    done
    [[ -z $leases ]] && ip link del mirn0 2> /dev/null
  fi
  for key in "${!before_sysctl[@]}"; do sysctl -qw "$key=${before_sysctl[$key]}" 2> /dev/null; done
  if command -v nft > /dev/null; then
    nft list tables 2> /dev/null | while read -r _ family table; do
      grep -qxF "table $family $table" <<< "$before_nft_tables" || nft delete table "$family" "$table" 2> /dev/null
    done
  fi
  local cgroups
  cgroups=$(made_cgroups)
  for hierarchy in $(cgroup_hierarchies); do
    [[ -z ${libpod_parent_before[$hierarchy]:-} ]] && remove_cgroup_tree "$hierarchy/libpod_parent"
    for name in $cgroups; do remove_cgroup_tree "$hierarchy$name"; done
  done
  [[ $libpod_lock_before == false ]] && rm -f /dev/shm/libpod_lock
  # libcni's cache of podman's networks: the entries of the bench's networks, and the folder if it is new.
  rm -rf /var/lib/cni/results/mirnbench*
  [[ $cni_cache_before == false ]] && rmdir /var/lib/cni/results /var/lib/cni 2> /dev/null
  for name in $(mounts_below "$scratch"); do umount "$name" 2> /dev/null || umount -l "$name" 2> /dev/null; done
  losetup -nO NAME,BACK-FILE 2> /dev/null | awk -v f="$scratch/" 'index($2, f) == 1 { print $1 }' | xargs -r -n1 losetup -d 2> /dev/null
  # The results stay: every sample, the report and the engines' logs.
  keep_samples
  for name in "$scratch"/engines/*/; do [[ -d $name ]] && engine_keep_logs "$(basename "$name")"; done
  find "$scratch" -mindepth 1 -maxdepth 1 ! -name samples.json ! -name report.txt ! -name logs ! -name .bench \
    -exec rm -rf {} + 2> /dev/null
  [[ -n ${sockets:-} ]] && rm -rf "$sockets"
  local left
  left=$(bench_leftovers)
  rm -rf "$scratch/.bench"
  if [[ -n $left ]]; then
    say "could not remove:"
    sed 's/^/  /' <<< "$left" >&2
    [[ $status -eq 0 ]] && status=1
  fi
  [[ -f $scratch/samples.json ]] && say "every sample is in $scratch/samples.json"
  [[ -d $scratch/logs ]] && say "the engines' logs are in $scratch/logs"
  [[ -n $(ls -A "$scratch" 2> /dev/null) ]] || rmdir "$scratch"
  exit "$status"
}
