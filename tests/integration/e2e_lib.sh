# shellcheck shell=bash
# Shared by the end-to-end scripts, which run the real binaries in network
# namespaces of their own. Sourced, not run.
#
# Every process is started through e2e_start and ended by its PID; every wait
# has a deadline; names carry this run's PID so parallel runs and leftovers of
# a crashed run never meet. Nothing is done in the root namespace.

E2E_SKIP=77
E2E_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_TOOLS=$E2E_SRC/tests/integration/e2e_tools.py
# The system interpreter: it is the one that sees the Debian python3-* packages.
E2E_PY=/usr/bin/python3
# shellcheck source=../../scripts/lib/netns.sh
source "$E2E_SRC/scripts/lib/netns.sh"

e2e_skip() {
  echo "SKIP: $*"
  exit "$E2E_SKIP"
}

# e2e_init NAME: skips unless we may make namespaces and TUN devices, finds the
# binaries, and creates the run's folder. Cleans everything up on exit.
e2e_init() {
  E2E_NAME=$1
  E2E_ID=$$
  [[ $(id -u) -eq 0 ]] || e2e_skip "needs root"
  [[ -c /dev/net/tun ]] || e2e_skip "/dev/net/tun is missing"
  command -v ip >/dev/null || e2e_skip "ip (iproute2) is missing"
  local probe="vorn-probe-$E2E_ID"
  ip netns add "$probe" 2>/dev/null || e2e_skip "cannot create a network namespace"
  if ! ip -n "$probe" tuntap add mode tun name "vp$E2E_ID" 2>/dev/null; then
    ip netns del "$probe"
    e2e_skip "cannot create a TUN device in a network namespace"
  fi
  ip netns del "$probe"

  local bin=${VORN_BIN_DIR:-$E2E_SRC/build}
  SERVER_BIN=$bin/server/vorn-server
  CLIENT_BIN=$bin/client/vorn-client
  KEYGEN_BIN=$bin/tools/vorn-keygen
  local b
  for b in "$SERVER_BIN" "$CLIENT_BIN" "$KEYGEN_BIN"; do
    [[ -x $b ]] || {
      echo "missing $b: build it first" >&2
      exit 1
    }
  done

  E2E_DIR=$(mktemp -d "/tmp/vorn-$E2E_NAME.XXXXXX")
  E2E_NS=()
  E2E_PIDS=()
  # Once reaped, a PID may belong to someone else: never signal it again.
  declare -gA E2E_REAPED=()
  E2E_LOGS=()
  E2E_FAILED=()
  E2E_CASES=0
  E2E_T0=$SECONDS
  trap e2e_cleanup EXIT
  trap 'exit 130' INT TERM
}

e2e_cleanup() {
  local rc=$? pid
  for pid in "${E2E_PIDS[@]}"; do e2e_alive "$pid" && kill "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do e2e_reap "$pid" 5; done
  lab_down "${E2E_NS[@]}"
  if [[ -n ${VORN_E2E_KEEP:-} ]]; then
    echo "logs kept in $E2E_DIR"
  else
    rm -rf "$E2E_DIR"
  fi
  exit "$rc"
}

# e2e_lab SERVER_NS CLIENT_NS...: the server namespace linked to each client
# namespace by its own veth pair; client i reaches the server at
# ${E2E_SERVER_ADDR[i]} from ${E2E_CLIENT_ADDR[i]}.
e2e_lab() {
  local srv=$1 i=0 cli
  shift
  local -a server_addrs=(192.0.2.1 198.51.100.1 203.0.113.1)
  local -a client_addrs=(192.0.2.2 198.51.100.2 203.0.113.2)
  E2E_NS+=("$srv" "$@")
  E2E_SERVER_ADDR=()
  E2E_CLIENT_ADDR=()
  for cli in "$@"; do
    if ((i == 0)); then
      lab_up "$srv" "$cli" "${server_addrs[0]}" "${client_addrs[0]}" || return 1
    else
      ip netns add "$cli" || return 1
      ip -n "$cli" link set lo up
      lab_link "$srv" "$cli" "${server_addrs[i]}" "${client_addrs[i]}" || return 1
    fi
    E2E_SERVER_ADDR+=("${server_addrs[i]}")
    E2E_CLIENT_ADDR+=("${client_addrs[i]}")
    i=$((i + 1))
  done
}

# e2e_start VAR NS LOG CMD...: runs CMD in NS in the background with its output
# in LOG, and puts its PID in VAR. `ip netns exec` execs CMD, so the PID is
# CMD's own.
e2e_start() {
  local -n e2e_pid_out=$1
  local ns=$2 log=$3
  shift 3
  ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
  e2e_pid_out=$!
  E2E_PIDS+=("$!")
  E2E_LOGS+=("$log")
}

# True while PID, one of ours not reaped yet, runs (a child that ended but was
# not reaped yet does not count).
e2e_alive() {
  local stat
  [[ -z ${E2E_REAPED[$1]:-} ]] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

# e2e_reap PID SECS: waits up to SECS for PID to end, kills it after that, and
# returns its exit status.
e2e_reap() {
  local pid=$1 secs=$2 i
  for ((i = 0; i < secs * 10; i++)); do
    e2e_alive "$pid" || break
    sleep 0.1
  done
  e2e_alive "$pid" && kill -9 "$pid" 2>/dev/null
  [[ -n ${E2E_REAPED[$pid]:-} ]] && return 0
  wait "$pid" 2>/dev/null
  local status=$?
  E2E_REAPED[$pid]=1
  return "$status"
}

# e2e_stop PID: SIGTERM, then up to 10 s to end; returns its exit status.
e2e_stop() {
  e2e_alive "$1" && kill -TERM "$1" 2>/dev/null
  e2e_reap "$1" 10
}

# e2e_mark LOG: the number of lines LOG has now, for e2e_wait_log ... FROM.
e2e_mark() { wc -l <"$1" 2>/dev/null || echo 0; }

# e2e_has LOG TEXT [FROM]: LOG holds TEXT (fixed string) after line FROM.
e2e_has() { tail -n "+$((${3:-0} + 1))" "$1" 2>/dev/null | grep -qF -- "$2"; }

# e2e_wait_log LOG TEXT SECS [FROM] [PID]: waits for TEXT in LOG after line
# FROM; gives up early once PID has ended.
e2e_wait_log() {
  local log=$1 text=$2 secs=$3 from=${4:-0} pid=${5:-} i
  for ((i = 0; i < secs * 10; i++)); do
    e2e_has "$log" "$text" "$from" && return 0
    if [[ -n $pid ]] && ! e2e_alive "$pid"; then
      e2e_has "$log" "$text" "$from"
      return
    fi
    sleep 0.1
  done
  return 1
}

# e2e_ping NS ADDR [SIZE]: true once an echo request of SIZE payload bytes
# from NS to ADDR is answered (up to 10 attempts of about a second each).
# Fragmenting is forbidden, so a full-size packet must cross in one piece.
e2e_ping() {
  local ns=$1 addr=$2 size=${3:-56} i
  for ((i = 0; i < 10; i++)); do
    ip netns exec "$ns" ping -n -q -c 1 -W 1 -M "do" -s "$size" "$addr" >/dev/null 2>&1 &&
      return 0
    sleep 0.2
  done
  return 1
}

# e2e_fail MESSAGE: reports a failed check; returns 1 so a case can `|| return`.
e2e_fail() {
  echo "    $*"
  return 1
}

# e2e_expect_ping NS ADDR WHAT [SIZE]
e2e_expect_ping() {
  e2e_ping "$1" "$2" "${4:-56}" || e2e_fail "no echo reply for $3 ($1 -> $2, ${4:-56} bytes)"
}

# e2e_expect_transfer CLIENT_NS SERVER_NS ADDR PORT: iperf3 moves 8 MB each way
# between CLIENT_NS and ADDR in SERVER_NS, on TCP ports PORT and PORT + 1.
# Only completion counts, not speed.
e2e_expect_transfer() {
  local cns=$1 sns=$2 addr=$3 port=$4 server out dir
  for dir in "" -R; do
    # A fresh one-test server each way: one still winding down the first test
    # would turn the second away.
    e2e_start server "$sns" "$E2E_DIR/iperf3-$port.log" iperf3 -s -1 -p "$port"
    e2e_wait_tcp "$sns" "$port" 10 || e2e_fail "iperf3 did not start" || return 1
    out=$(timeout 60 ip netns exec "$cns" iperf3 -c "$addr" -p "$port" -n 8M $dir 2>&1) ||
      e2e_fail "8 MB ${dir:+(reverse) }through the tunnel did not complete: $(tail -n 3 <<<"$out")" ||
      return 1
    e2e_reap "$server" 10
    port=$((port + 1))
  done
  return 0
}

# e2e_expect_log LOG TEXT SECS [FROM] [PID]
e2e_expect_log() {
  e2e_wait_log "$@" || e2e_fail "not seen within $3 s in $(basename "$1"): $2"
}

e2e_show_logs() {
  local log
  for log in "$@"; do
    [[ -f $log ]] || continue
    echo "    --- $(basename "$log") (last 40 lines)"
    tail -n 40 "$log" | cut -c 1-300 | sed 's/^/    | /'
  done
}

# e2e_abort MESSAGE: the shared setup failed; no case can run.
e2e_abort() {
  echo "$E2E_NAME: setup failed: $*"
  e2e_show_logs "${E2E_LOGS[@]}"
  exit 1
}

# e2e_case NAME FUNCTION [ARGS...]: runs one case; on failure shows the tail of
# every log written during it. Processes the case started end with it.
e2e_case() {
  local name=$1
  shift
  local t0=$SECONDS first_pid=${#E2E_PIDS[@]} first_log=${#E2E_LOGS[@]}
  E2E_CASES=$((E2E_CASES + 1))
  if "$@"; then
    echo "ok   $name ($((SECONDS - t0)) s)"
  else
    echo "FAIL $name ($((SECONDS - t0)) s)"
    E2E_FAILED+=("$name")
    e2e_show_logs "${E2E_SERVER_LOG:-}" "${E2E_LOGS[@]:first_log}"
  fi
  local pid
  for pid in "${E2E_PIDS[@]:first_pid}"; do
    e2e_alive "$pid" && e2e_stop "$pid" >/dev/null
  done
  return 0
}

e2e_finish() {
  echo "$E2E_NAME: $((E2E_CASES - ${#E2E_FAILED[@]}))/$E2E_CASES cases passed in $((SECONDS - E2E_T0)) s"
  if ((${#E2E_FAILED[@]})); then
    printf '  failed: %s\n' "${E2E_FAILED[@]}"
    exit 1
  fi
  exit 0
}

# e2e_keys DIR CLIENTS UDP_PORT SSH_PORT: a server configuration binding every
# address of the server namespace, and client-N.toml for N = 1..CLIENTS.
e2e_keys() {
  "$KEYGEN_BIN" init "$1" --server-address "${E2E_SERVER_ADDR[0]}" --clients "$2" \
    --bind 0.0.0.0 --udp-port "$3" --ssh-port "$4" --if-name "vts$E2E_ID" \
    --client-tun-prefix "vt$E2E_ID-" >/dev/null
}

# e2e_client_config SRC DEST IDX [KEY=VALUE...]: SRC rewritten for the client
# namespace IDX of e2e_lab, with top-level keys replaced or added.
e2e_client_config() {
  local src=$1 dest=$2 idx=$3 kv key
  shift 3
  sed "s/\"${E2E_SERVER_ADDR[0]//./\\.}:/\"${E2E_SERVER_ADDR[idx]}:/g" "$src" >"$dest"
  for kv in "$@"; do
    key=${kv%%=*}
    sed -i "/^$key = /d" "$dest"
    echo "$key = ${kv#*=}" >>"$dest"
  done
}

# e2e_start_server VAR NS CONFIG LOG: starts vorn-server and waits until its
# UDP side is up.
e2e_start_server() {
  local -n e2e_srv_pid=$1
  local ns=$2 cfg=$3 log=$4
  e2e_start e2e_srv_pid "$ns" "$log" env VORN_LOG="${E2E_SERVER_LOG_FILTER:-info}" \
    VORN_LOG_STYLE=never "$SERVER_BIN" -c "$cfg"
  E2E_SERVER_LOG=$log
  e2e_expect_log "$log" "Temporary DH state cleanup task started." 20 0 "$e2e_srv_pid"
}

# e2e_wait_tcp NS PORT SECS: waits until something listens on TCP PORT in NS.
e2e_wait_tcp() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    [[ -n $(ip netns exec "$1" ss -Hltn "sport = :$2" 2>/dev/null) ]] && return 0
    sleep 0.1
  done
  return 1
}

# e2e_stop_client PID VPN_IP: SIGTERM, a clean exit, and the server's word that
# the session is gone.
e2e_stop_client() {
  local pid=$1 ip=$2 from status
  from=$(e2e_mark "$E2E_SERVER_LOG")
  e2e_stop "$pid"
  status=$?
  ((status == 0)) || e2e_fail "the client of $ip exited with status $status after SIGTERM" ||
    return 1
  e2e_expect_log "$E2E_SERVER_LOG" "[Registry] Client $ip removed." 10 "$from"
}

# e2e_start_client VAR NS CONFIG LOG [ARGS...]: starts vorn-client and waits for
# its tunnel; E2E_CLIENT_IP is then the VPN address the server gave it.
e2e_start_client() {
  local -n e2e_cli_pid=$1
  local ns=$2 cfg=$3 log=$4
  shift 4
  E2E_CLIENT_IP=
  e2e_start e2e_cli_pid "$ns" "$log" env VORN_LOG_STYLE=never "$CLIENT_BIN" -c "$cfg" "$@"
  e2e_expect_log "$log" "Tunnel up on " 30 0 "$e2e_cli_pid" || return 1
  E2E_CLIENT_IP=$(sed -n 's/.*Tunnel up on .* address \([0-9.]*\) .*/\1/p' "$log" | head -n 1)
  [[ -n $E2E_CLIENT_IP ]] || e2e_fail "no VPN address in $(basename "$log")"
}

# e2e_expect_refused_client NS CONFIG LOG [ARGS...]: runs a client the server
# refuses to its end; it must give up by itself with "no answer from server".
e2e_expect_refused_client() {
  local ns=$1 cfg=$2 log=$3 out status
  shift 3
  out=$(timeout -k 5 60 ip netns exec "$ns" env VORN_LOG_STYLE=never "$CLIENT_BIN" \
    -c "$cfg" "$@" 2>&1)
  status=$?
  echo "$out" >"$log"
  E2E_LOGS+=("$log")
  ((status == 1)) || e2e_fail "the refused client exited with status $status" || return 1
  grep -qF "Error: no answer from server" <<<"$out" ||
    e2e_fail "the refused client did not report \"no answer from server\""
}
