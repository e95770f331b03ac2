# The bench's engines (sourced by bench/run). Each has its own XDG data,
# cache and state folders under <scratch>/engines/<name>, and its own runtime
# folder <sockets>/<name> and temporary folder <sockets>/<name>/tmp (short
# paths: its control socket lies in the one, its gRPC sockets in the other),
# so its data root, snapshot cache, sockets and log are its own and never the
# user's; all share one XDG_CONFIG_HOME, which holds the registry mirror.
# Needs: $scratch, $sockets, $prefix (the installed programs), say(),
# scripts/lib/engine-host.sh.

engine_folder() { echo "$scratch/engines/$1"; }
engine_runtime_folder() { echo "$sockets/$1"; }
engine_data_root() { echo "$(engine_folder "$1")/data/software.quorvantic.Mirn"; }

# in_engine <name> <command...>: runs the command with that engine's folders.
in_engine() {
  local folder runtime
  folder=$(engine_folder "$1")
  runtime=$(engine_runtime_folder "$1")
  shift
  XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$folder/data XDG_CACHE_HOME=$folder/cache \
    XDG_STATE_HOME=$folder/state XDG_RUNTIME_DIR=$runtime TMPDIR=$runtime/tmp "$@"
}

# engine_start <name>: starts the engine through mirn-launch and keeps, for
# the clean-up, its runtime namespace (8 hex digits of the SHA-256 of its
# data root), its control socket and its PID.
engine_start() {
  local name=$1 folder record data_root
  folder=$(engine_folder "$name")
  record=$scratch/.bench/engines/$name
  mkdir -p "$record" "$scratch/config"
  for sub in data cache state; do mkdir -p -m 0700 "$folder/$sub"; done
  mkdir -p -m 0700 "$(engine_runtime_folder "$name")" "$(engine_runtime_folder "$name")/tmp"
  data_root=$(engine_data_root "$name")
  ln -sfn "$data_root" "$(engine_runtime_folder "$name")/data-root"
  engine_namespace "$data_root" > "$record/namespace"
  in_engine "$name" mirn-launch > /dev/null
  # The launcher starts it as `mirn-engine --control-socket <path>`.
  local socket
  socket=$(engine_runtime_folder "$name")/software.quorvantic.Mirn.XPCService.sock
  echo "$socket" > "$record/socket"
  local candidate
  for candidate in $(grep -lzxF -- "$socket" /proc/[0-9]*/cmdline 2> /dev/null | cut -d/ -f3); do
    [[ $(readlink "/proc/$candidate/exe") == */mirn-engine ]] && echo "$candidate" > "$record/pid"
  done
  [[ -s $record/pid ]] || { say "cannot find the PID of the engine of $name"; return 1; }
}

# `mirn-launch --shutdown` connects to <data root>/engine.sock as named, which
# must fit a socket's address too: it is given the data root through a short
# link to it.
engine_shutdown() {
  in_engine "$1" mirn-launch --shutdown --data-root "$(engine_runtime_folder "$1")/data-root" --stop-containers
}

# engine_stop <name>: Shutdown with stop_containers (SIGKILL after 15 s), then
# whatever it left and its folders removed, its logs kept.
engine_stop() {
  local namespace
  namespace=$(cat "$scratch/.bench/engines/$1/namespace")
  # The clean-up's own steps: each tries and moves on, as on EXIT.
  (
    set +e
    stop_engine_of "$namespace"
    remove_engine_remains "$namespace"
  )
  engine_keep_logs "$1"
  rm -rf "$(engine_folder "$1")" "$(engine_runtime_folder "$1")"
}

# engine_keep_logs <name>: the engine's log and its containers' logs, kept
# with the samples in <scratch>/logs/<name>, so a step that failed can be
# looked into once the run has removed the engine.
engine_keep_logs() {
  local folder kept
  folder=$(engine_folder "$1")
  kept=$scratch/logs/$1
  [[ -d $folder ]] || return 0
  mkdir -p "$kept"
  cp "$folder/state/software.quorvantic.Mirn/mirn-engine.log" "$kept/" 2> /dev/null
  [[ -d $folder/cache/software.quorvantic.Mirn/logs ]] &&
    cp -R "$folder/cache/software.quorvantic.Mirn/logs" "$kept/containers" 2> /dev/null
  return 0
}

engine_pid() { cat "$scratch/.bench/engines/$1/pid"; }

# memory_of <pid>: "<VmRSS MB> <Pss MB>".
memory_of() {
  awk '/^VmRSS:/ { rss = $2 } END { printf "%.1f ", rss / 1024 }' "/proc/$1/status"
  awk '/^Pss:/ { printf "%.1f\n", $2 / 1024 }' "/proc/$1/smaps_rollup"
}

# web_port_of <engine> <instance>: the host port of its service web's port
# 8080, from `mirn -o json app ports list` (stdout only: progress and prompts
# go to stderr). The web address exists only while the app runs.
web_port_of() {
  in_engine "$1" mirn -o json app ports list "$2" |
    jq -r '.[] | select(.containerName == "web" and .containerPort == 8080) | .hostPort // empty'
}
