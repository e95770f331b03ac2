# A docker-registry of its own on 127.0.0.1, for scripts/demo and bench/run
# (sourced). The Debian package's own configuration listens on every
# interface with htpasswd, and systemd may start it: this one has its own
# configuration, storage and a free port, and is stopped by its PID.
# Needs: wait_until (scripts/lib/engine-host.sh).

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

# registry_settled <port> <pid>: it answers on /v2/, or it has ended.
registry_settled() {
  curl -fsS -o /dev/null "http://127.0.0.1:$1/v2/" 2> /dev/null || ! kill -0 "$2" 2> /dev/null
}
process_ended() { ! kill -0 "$1" 2> /dev/null; }

# start_registry <folder>: serves from <folder>/registry, keeps its PID in
# <folder>/registry.pid and its log in <folder>/registry.log, and prints the
# port once /v2/ answers (10 s at most per try, three tries).
start_registry() {
  local folder=$1 port attempt pid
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
    pid=$!
    echo "$pid" > "$folder/registry.pid"
    # Settled once it answers or has ended; still running then means it answered.
    if wait_until 100 registry_settled "$port" "$pid" && kill -0 "$pid" 2> /dev/null; then
      echo "$port"
      return
    fi
    kill "$pid" 2> /dev/null || true
    echo "the registry did not answer on port $port (attempt $attempt); see $folder/registry.log" >&2
  done
  return 1
}

# stop_registry <folder>: TERM to the PID in <folder>/registry.pid, then up to
# 5 s for it to go.
stop_registry() {
  local pidfile=$1/registry.pid pid
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2> /dev/null || true
  wait_until 50 process_ended "$pid" || true
}
