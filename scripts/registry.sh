# A docker-registry of its own on 127.0.0.1, for scripts/demo and bench/run
# (sourced). The Debian package's own configuration listens on every
# interface with htpasswd, and systemd may start it: this one has its own
# configuration, storage and a free port, and is stopped by its PID.

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
}

# start_registry <folder>: serves from <folder>/registry, keeps its PID in
# <folder>/registry.pid and its log in <folder>/registry.log, and prints the
# port once /v2/ answers (10 s at most per try, three tries).
start_registry() {
  local folder=$1 port attempt
  for attempt in 1 2 3; do
    port=$(free_port)
    cat > "$folder/registry.yml" << EOF2
version: 0.1
storage:
  filesystem:
    rootdirectory: $folder/registry
http:
  addr: 127.0.0.1:$port
  secret: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
EOF2
    docker-registry serve "$folder/registry.yml" > "$folder/registry.log" 2>&1 &
    echo $! > "$folder/registry.pid"
    for _ in $(seq 100); do
      if curl -fsS -o /dev/null "http://127.0.0.1:$port/v2/" 2> /dev/null; then
        echo "$port"
        return
      fi
      kill -0 "$(cat "$folder/registry.pid")" 2> /dev/null || break
      sleep 0.1
    done
    kill "$(cat "$folder/registry.pid")" 2> /dev/null || true
    echo "the registry did not answer on port $port (attempt $attempt); see $folder/registry.log" >&2
  done
  return 1
}

# stop_registry <folder>: TERM to the PID in <folder>/registry.pid, then up to
# 5 s for it to go.
stop_registry() {
  local pidfile=$1/registry.pid
  [[ -f $pidfile ]] || return 0
  kill "$(cat "$pidfile")" 2> /dev/null || true
  for _ in $(seq 50); do
    kill -0 "$(cat "$pidfile")" 2> /dev/null || return 0
    sleep 0.1
  done
}
