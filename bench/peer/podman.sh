# podman, the peer the benchmarks compare with, set up so it runs here and
# touches nothing of the machine's own (sourced by bench/run):
# - its configuration, storage (overlay), runtime state, events log and CNI
#   networks all live in <scratch>/podman, found through CONTAINERS_CONF,
#   CONTAINERS_STORAGE_CONF and CONTAINERS_REGISTRIES_CONF;
# - cgroup_manager "cgroupfs" (no systemd here), events_logger "file";
# - default ulimits nofile at the shell's hard limit and nproc 4096: without
#   CAP_SYS_RESOURCE, podman's defaults fail ("setrlimit RLIMIT_NOFILE/
#   RLIMIT_NPROC: Operation not permitted", conmon runs with RLIMIT_NPROC 32768);
# - two CNI networks of its own (bridges, subnets and host-local dataDirs in the
#   scratch folder): "mirnbench" for `podman run`, "mirnbench-compose" for
#   podman-compose;
# - on hosts with the hybrid cgroup layout, crun runs through a wrapper that
#   detaches the unified hierarchy in a private mount namespace, as the engine
#   does, else crun refuses the layout.

peer_packages=(podman podman-compose containernetworking-plugins nftables)

# Installs what is missing from Debian's archive.
peer_install() {
  local missing=() package
  for package in "${peer_packages[@]}"; do
    dpkg-query -W -f '${Status}\n' "$package" 2> /dev/null | grep -q '^install ok installed$' || missing+=("$package")
  done
  [[ ${#missing[@]} -eq 0 ]] && return
  say "installing ${missing[*]} from Debian's archive"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null ||
    { apt-get update > /dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" > /dev/null; }
}

# The address podman's containers are reached from podman-compose's web: the
# compose network's dataDir is emptied before each `up`, so db, which starts
# first, always gets the first address.
peer_compose_db_address=10.231.9.2

# cni_network <file> <name> <bridge> <subnet /24 prefix> <dataDir>
cni_network() {
  cat > "$1" << EOF2
{
  "cniVersion": "0.4.0",
  "name": "$2",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "$3",
      "isGateway": true,
      "ipMasq": false,
      "hairpinMode": true,
      "ipam": {
        "type": "host-local",
        "dataDir": "$5",
        "routes": [{ "dst": "0.0.0.0/0" }],
        "ranges": [[{ "subnet": "$4.0/24", "gateway": "$4.1" }]]
      }
    },
    { "type": "portmap", "capabilities": { "portMappings": true } },
    { "type": "firewall" },
    { "type": "tuning" }
  ]
}
EOF2
}

# peer_configure <scratch> <registry host:port>: writes the configuration and
# exports the variables that make podman read it.
peer_configure() {
  local folder=$1/podman registry=$2 runtime_path=crun
  mkdir -p "$folder/cni" "$folder/tmp" "$folder/ipam" "$folder/ipam-compose"
  if [[ $(stat -fc %T /sys/fs/cgroup) == tmpfs && -d /sys/fs/cgroup/unified ]]; then
    cat > "$folder/crun" << 'EOF2'
#!/bin/sh
exec unshare -m --propagation slave sh -c 'umount /sys/fs/cgroup/unified 2>/dev/null; exec crun "$@"' crun "$@"
EOF2
    chmod 0755 "$folder/crun"
    runtime_path=$folder/crun
  fi
  cat > "$folder/containers.conf" << EOF2
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]
init_path = "$(command -v catatonit)"

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$folder/events.log"
tmp_dir = "$folder/tmp"
volume_path = "$folder/volumes"
runtime = "crun"

[engine.runtimes]
crun = ["$runtime_path"]

[network]
network_backend = "cni"
network_config_dir = "$folder/cni"
cni_plugin_dirs = ["/usr/lib/cni"]
default_network = "mirnbench"
EOF2
  cat > "$folder/storage.conf" << EOF2
[storage]
driver = "overlay"
graphroot = "$folder/storage"
runroot = "$folder/run"
EOF2
  cat > "$folder/registries.conf" << EOF2
unqualified-search-registries = []

[[registry]]
location = "$registry"
insecure = true
EOF2
  cni_network "$folder/cni/mirnbench.conflist" mirnbench cni-mbench0 10.231.8 "$folder/ipam"
  cni_network "$folder/cni/mirnbench-compose.conflist" mirnbench-compose cni-mbench1 10.231.9 "$folder/ipam-compose"
  export CONTAINERS_CONF=$folder/containers.conf
  export CONTAINERS_STORAGE_CONF=$folder/storage.conf
  export CONTAINERS_REGISTRIES_CONF=$folder/registries.conf
}

# The two services of demo-notes for podman-compose: the same images and
# commands; web finds db by the name db through an /etc/hosts entry, since
# podman's CNI networks resolve no names without the dnsname plugin.
# peer_compose_file <file> <registry host:port> <web host port>
peer_compose_file() {
  cat > "$1" << EOF2
services:
  db:
    image: $2/notes-db:1
    command: ["nc", "-ll", "-p", "7000", "-e", "/usr/local/bin/kv-server"]
    environment:
      KV_DATA: /data
    init: true
  web:
    image: $2/notes-web:1
    command: ["httpd", "-f", "-v", "-p", "8080", "-h", "/www"]
    environment:
      DB_HOST: db
      DB_PORT: "7000"
    extra_hosts:
      - "db:$peer_compose_db_address"
    ports:
      - "127.0.0.1:$3:8080"
    depends_on:
      - db
    init: true
networks:
  default:
    external:
      name: mirnbench-compose
EOF2
}

# Empties the compose network's address leases, so db gets the first one.
peer_compose_reset_addresses() {
  find "$1/podman/ipam-compose" -mindepth 1 -delete 2> /dev/null || true
}

# Everything podman made, removed; quiet about what is already gone.
peer_remove_all() {
  [[ -n ${CONTAINERS_CONF:-} ]] || return 0
  command -v podman > /dev/null || return 0
  podman rm -af -t 0 > /dev/null 2>&1 || true
  podman pod rm -af > /dev/null 2>&1 || true
  podman rmi -af > /dev/null 2>&1 || true
  local network
  for network in $(podman network ls -q 2> /dev/null); do
    [[ $network == podman ]] || podman network rm -f "$network" > /dev/null 2>&1 || true
  done
}
