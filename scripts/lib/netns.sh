# Network namespaces for the demo, the end-to-end tests and the tunnel benchmark.
# Sourced, not run. Two namespaces joined by one veth pair; nothing here gives the
# root namespace an address or a route into them, and no default route is added.
#
#   lab_up SRV_NS CLI_NS [SRV_ADDR] [CLI_ADDR]   veth underlay, 192.0.2.1/24 <-> 192.0.2.2/24
#   lab_link NS_A NS_B ADDR_A ADDR_B             another veth pair between two existing
#                                                namespaces, each end with a /24 address
#   lab_down NS...                               ends what still runs inside (our own
#                                                processes only), deletes the namespaces
#   lab_start NS LOGFILE CMD...                  starts CMD in NS in the background; prints its PID
#   lab_wait_log LOGFILE PATTERN SECONDS         waits for PATTERN in LOGFILE

LAB_SRV_ADDR_DEFAULT=192.0.2.1
LAB_CLI_ADDR_DEFAULT=192.0.2.2

lab_up() {
  local srv=$1 cli=$2 sa=${3:-$LAB_SRV_ADDR_DEFAULT} ca=${4:-$LAB_CLI_ADDR_DEFAULT}
  lab_down "$srv" "$cli"
  ip netns add "$srv" || return 1
  ip netns add "$cli" || return 1
  ip -n "$srv" link set lo up
  ip -n "$cli" link set lo up
  lab_link "$srv" "$cli" "$sa" "$ca"
}

# Both ends are named after NS_B, so one namespace can hold links to several
# others.
lab_link() {
  local a=$1 b=$2 aa=$3 ba=$4
  local va="vs${b: -9}" vb="vc${b: -9}"
  ip link add "$va" netns "$a" type veth peer name "$vb" netns "$b" || return 1
  ip -n "$a" addr add "$aa/24" dev "$va"
  ip -n "$b" addr add "$ba/24" dev "$vb"
  ip -n "$a" link set "$va" up
  ip -n "$b" link set "$vb" up
  local i
  for i in $(seq 50); do
    ip netns exec "$b" ping -c 1 -W 1 -q "$aa" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "lab: $b cannot reach $aa" >&2
  return 1
}

# Ends the processes inside the namespaces (they were all started by us),
# then removes the namespaces.
lab_down() {
  local ns p i
  for ns in "$@"; do
    ip netns list 2>/dev/null | grep -qw "^$ns" || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
    for i in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

lab_start() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  echo $!
}

lab_wait_log() {
  local log=$1 pattern=$2 secs=${3:-10} i
  for i in $(seq $((secs * 10))); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
