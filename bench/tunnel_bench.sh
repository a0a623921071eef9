#!/usr/bin/env bash
# Tunnel benchmark: vorn over UDP and over SSH against wireguard-go and the bare
# veth, between two network namespaces made (and removed) by this script.
#
# Per round, in rotated order, each config gets:
#   ping    100 pings at 0.01 s from the client namespace to the server's address
#   tcp1    iperf3 TCP, 1 stream, DUR s, client -> server
#   tcp1r   the same server -> client (iperf3 -R)
#   tcp4    iperf3 TCP, 4 streams, client -> server
#   cpu     utime+stime of the tunnel processes of each namespace over each TCP
#           test (/proc/PID/stat, all threads) -> CPU-seconds per GB received
# and, for vorn, the server's RSS with IDLE_SESSIONS sessions connected and idle
# (one vorn-client process per session, each with its own TUN device).
# Ratios to wireguard-go are taken within a round; the table gives medians.
#
# Usage (root):  bench/tunnel_bench.sh
#                ROUNDS=5 CONFIGS="wg vorn-udp" bench/tunnel_bench.sh
#                bench/tunnel_bench.sh summarize OUT_DIR
# Needs: iperf3 jq ping python3, wireguard-go + wg (VORN_WITH_ANCHORS=1
# scripts/install-deps), and vorn-server / vorn-client / vorn-keygen built in
# VORN_BUILD_DIR (default build/).
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=${VORN_BUILD_DIR:-$ROOT/build}
ROUNDS=${ROUNDS:-3}
DUR=${DUR:-10}
CONFIGS=${CONFIGS:-"veth wg vorn-udp vorn-ssh"}
IDLE_SESSIONS=${IDLE_SESSIONS:-100}
TUN_MTU=1400
OUT=${OUT:-$BUILD/tunnel-bench/run-$(date +%Y%m%d-%H%M%S)}
WORK="$OUT/work"
HZ=$(getconf CLK_TCK)

# Names unique to this run: other people's namespaces and wireguard-go control
# sockets (/var/run/wireguard is shared) are never touched.
TAG=${TAG:-$$}
NS_S="vtb${TAG}s"
NS_C="vtb${TAG}c"
WG_S="vtb${TAG}ws"
WG_C="vtb${TAG}wc"
ADDR_S=192.0.2.1
ADDR_C=192.0.2.2
WG_ADDR_S=10.98.0.1
WG_ADDR_C=10.98.0.2
VORN_TARGET=10.0.0.2

source "$ROOT/scripts/lib/netns.sh"

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
record() { printf '%s\t%s\t%s\t%s\n' "$ROUND" "$CFG" "$1" "$2" >>"$OUT/results.tsv"; }
nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

STARTED=()
LAST_PID=
start_bg() {  # ns name cmd...; the PID goes to LAST_PID and STARTED
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$WORK/$name.log" 2>&1 &
  LAST_PID=$!
  STARTED+=("$LAST_PID")
}
stop_started() {
  local p i alive
  for p in "${STARTED[@]}"; do kill "$p" 2>/dev/null; done
  for i in $(seq 50); do
    alive=0
    for p in "${STARTED[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${STARTED[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in "${STARTED[@]}"; do wait "$p" 2>/dev/null; done
  STARTED=()
}

cpu_ticks() {  # summed utime+stime (all threads) of the given PIDs
  local t=0 p v
  for p in "$@"; do
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12+$13}')
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

wait_listen() {
  local i
  for i in $(seq 100); do
    nsx "$NS_S" ss -Hltn 'sport = :5201' | grep -q . && return 0
    sleep 0.05
  done
  return 1
}

# ------------------------------ configs ------------------------------
SRV_PIDS=""
CLI_PIDS=""

veth_up() {
  TARGET=$ADDR_S
  SRV_PIDS=""
  CLI_PIDS=""
}

wg_up() {
  local d="$WORK/wg" i
  if [ ! -f "$d/s.key" ]; then
    mkdir -p "$d"
    (
      umask 077
      wg genkey >"$d/s.key"
      wg genkey >"$d/c.key"
    )
    wg pubkey <"$d/s.key" >"$d/s.pub"
    wg pubkey <"$d/c.key" >"$d/c.pub"
  fi
  start_bg "$NS_S" wg-s env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_S"
  SRV_PIDS=$LAST_PID
  start_bg "$NS_C" wg-c env WG_PROCESS_FOREGROUND=1 wireguard-go "$WG_C"
  CLI_PIDS=$LAST_PID
  for i in $(seq 50); do
    [ -S "/var/run/wireguard/$WG_S.sock" ] && [ -S "/var/run/wireguard/$WG_C.sock" ] && break
    sleep 0.1
  done
  nsx "$NS_S" wg set "$WG_S" private-key "$d/s.key" listen-port 51820 \
    peer "$(cat "$d/c.pub")" allowed-ips "$WG_ADDR_C/32" || return 1
  nsx "$NS_C" wg set "$WG_C" private-key "$d/c.key" \
    peer "$(cat "$d/s.pub")" allowed-ips "$WG_ADDR_S/32" endpoint "$ADDR_S:51820" || return 1
  ip -n "$NS_S" addr add "$WG_ADDR_S/24" dev "$WG_S" && ip -n "$NS_S" link set "$WG_S" mtu "$TUN_MTU" up || return 1
  ip -n "$NS_C" addr add "$WG_ADDR_C/24" dev "$WG_C" && ip -n "$NS_C" link set "$WG_C" mtu "$TUN_MTU" up || return 1
  TARGET=$WG_ADDR_S
}

vorn_keys() {
  [ -f "$WORK/vorn/server.toml" ] && return 0
  "$BUILD/tools/vorn-keygen" init "$WORK/vorn" --server-address "$ADDR_S" --bind "$ADDR_S" \
    --clients "$IDLE_SESSIONS" >/dev/null || return 1
}

vorn_server_up() {  # starts the server, waits for its UDP port and SSH port
  vorn_keys || return 1
  start_bg "$NS_S" "vorn-server-$CFG-r$ROUND" "$BUILD/server/vorn-server" -c "$WORK/vorn/server.toml"
  SRV_PIDS=$LAST_PID
  local i
  for i in $(seq 100); do
    nsx "$NS_S" ss -Hlnt 'sport = :822' | grep -q . && nsx "$NS_S" ss -Hlnu 'sport = :8443' | grep -q . && return 0
    sleep 0.05
  done
  log "vorn-server did not start"
  return 1
}

vorn_up() {  # $1 = udp | ssh
  vorn_server_up || return 1
  local logf="vorn-client-$CFG-r$ROUND"
  start_bg "$NS_C" "$logf" "$BUILD/client/vorn-client" -c "$WORK/vorn/client-1.toml" -t "$1"
  CLI_PIDS=$LAST_PID
  lab_wait_log "$WORK/$logf.log" "Tunnel up" 15 || { log "vorn-client ($1) did not come up"; return 1; }
  TARGET=$VORN_TARGET
}
vorn-udp_up() { vorn_up udp; }
vorn-ssh_up() { vorn_up ssh; }

# ------------------------------ measurements ------------------------------
ping_test() {
  local s mn av mx
  s=$(nsx "$NS_C" ping -c 100 -i 0.01 -q -W 1 "$TARGET" 2>&1)
  record ping_loss_pct "$(echo "$s" | sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p')"
  read -r mn av mx < <(echo "$s" | sed -n 's|.*= \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p')
  [ -n "${av:-}" ] || return 0
  record ping_min_ms "$mn"
  record ping_avg_ms "$av"
  record ping_max_ms "$mx"
}

tcp_test() {  # $1 = metric name, then extra iperf3 client arguments
  local m=$1
  shift
  local j="$WORK/$CFG-r$ROUND-$m.json"
  timeout $((DUR + 40)) ip netns exec "$NS_S" iperf3 -s -1 -B "$TARGET" >/dev/null 2>&1 &
  local sp=$!
  wait_listen || {
    log "iperf3 server did not start"
    kill "$sp" 2>/dev/null
    return 1
  }
  local t0 s0 c0 s1 c1 t1
  # shellcheck disable=SC2086
  { t0=$(date +%s.%N); s0=$(cpu_ticks $SRV_PIDS); c0=$(cpu_ticks $CLI_PIDS); }
  timeout $((DUR + 30)) ip netns exec "$NS_C" iperf3 -c "$TARGET" -t "$DUR" -J "$@" >"$j" 2>"$j.err"
  # shellcheck disable=SC2086
  { s1=$(cpu_ticks $SRV_PIDS); c1=$(cpu_ticks $CLI_PIDS); t1=$(date +%s.%N); }
  wait "$sp" 2>/dev/null
  local bytes bps
  bytes=$(jq '.end.sum_received.bytes // empty' "$j" 2>/dev/null)
  bps=$(jq '.end.sum_received.bits_per_second // empty' "$j" 2>/dev/null)
  if [ -z "$bytes" ] || [ "$bytes" -le 0 ]; then
    log "$CFG $m: no iperf3 result ($(head -c 200 "$j.err"))"
    return 1
  fi
  record "${m}_mbps" "$(awk -v b="$bps" 'BEGIN{printf "%.1f", b/1e6}')"
  record "${m}_retrans" "$(jq '.end.sum_sent.retransmits // 0' "$j")"
  [ -n "$SRV_PIDS$CLI_PIDS" ] || return 0
  awk -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v hz="$HZ" -v by="$bytes" -v t0="$t0" -v t1="$t1" -v m="$m" 'BEGIN{
      gb = by / 1e9
      w = t1 - t0
      printf "%s_cpu_s_per_gb\t%.2f\n%s_cpu_s_per_gb_srv\t%.2f\n%s_cpu_s_per_gb_cli\t%.2f\n%s_tun_cpu_pct\t%.0f\n",
        m, (s + c) / hz / gb, m, s / hz / gb, m, c / hz / gb, m, 100 * (s + c) / hz / w }' |
    while IFS=$'\t' read -r k v; do record "$k" "$v"; done
}

check_route() {  # traffic to TARGET leaves the client through a tunnel device of MTU 1400
  [ "$CFG" = veth ] && return 0
  local dev mtu
  dev=$(ip -n "$NS_C" -j route get "$TARGET" | jq -r '.[0].dev')
  mtu=$(ip -n "$NS_C" -j link show dev "$dev" | jq -r '.[0].mtu')
  [ "$dev" != "vc${NS_C: -9}" ] || {
    log "$CFG: $TARGET is routed over the bare veth"
    return 1
  }
  [ "$mtu" = "$TUN_MTU" ] || log "$CFG: WARNING: $dev has MTU $mtu, not $TUN_MTU"
  return 0
}

run_config() {
  CFG=$1
  TARGET=
  log "round $ROUND: $CFG"
  record load1 "$(cut -d' ' -f1 /proc/loadavg)"
  if ! "${CFG}_up" || [ -z "$TARGET" ]; then
    log "$CFG: start failed"
    record start_failed 1
    stop_started
    return
  fi
  local i ok=0
  for i in $(seq 100); do
    nsx "$NS_C" ping -c 1 -W 0.2 -q "$TARGET" >/dev/null 2>&1 && {
      ok=1
      break
    }
    sleep 0.1
  done
  if [ "$ok" != 1 ] || ! check_route; then
    log "$CFG: $TARGET unreachable from the client"
    record start_failed 1
    stop_started
    return
  fi
  ping_test
  tcp_test tcp1
  tcp_test tcp1r -R
  tcp_test tcp4 -P 4
  if [ -n "$SRV_PIDS" ]; then
    record srv_rss_mib "$(awk -v k="$(rss_kib "$SRV_PIDS")" 'BEGIN{printf "%.1f", k/1024}')"
    record srv_hwm_mib "$(awk -v k="$(hwm_kib "$SRV_PIDS")" 'BEGIN{printf "%.1f", k/1024}')"
  fi
  stop_started
}

# The server's memory with many connected, idle sessions: one vorn-client per
# session, started a few at a time.
idle_test() {
  CFG=vorn-idle
  log "round $ROUND: $IDLE_SESSIONS idle vorn sessions"
  vorn_server_up || {
    stop_started
    return
  }
  local srv=$SRV_PIDS slog="$WORK/vorn-server-$CFG-r$ROUND.log" k i n=0
  sleep 0.5
  record srv_rss_mib_0 "$(awk -v k="$(rss_kib "$srv")" 'BEGIN{printf "%.1f", k/1024}')"
  for k in $(seq "$IDLE_SESSIONS"); do
    start_bg "$NS_C" "idle-$k" "$BUILD/client/vorn-client" -c "$WORK/vorn/client-$k.toml" -t udp
    [ $((k % 10)) = 0 ] && sleep 0.3
  done
  for i in $(seq 600); do
    n=$(grep -c "Finalized client" "$slog" 2>/dev/null)
    [ "${n:-0}" -ge "$IDLE_SESSIONS" ] && break
    sleep 0.1
  done
  record idle_sessions "${n:-0}"
  sleep 2
  record srv_rss_mib_idle "$(awk -v k="$(rss_kib "$srv")" 'BEGIN{printf "%.1f", k/1024}')"
  stop_started
}

summarize() {  # $1 = output folder
  python3 - "$1" <<'EOF'
import collections, csv, statistics, sys
out = sys.argv[1]
rows = list(csv.reader(open(f"{out}/results.tsv"), delimiter="\t"))
val = {}
cfgs, metrics = [], []
for rnd, cfg, m, v in rows:
    if cfg not in cfgs: cfgs.append(cfg)
    if m not in metrics: metrics.append(m)
    try: val[(rnd, cfg, m)] = float(v)
    except ValueError: pass
rounds = sorted({r for r, _, _ in val}, key=int)
def series(c, m): return [val[(r, c, m)] for r in rounds if (r, c, m) in val]
def cell(xs, fmt="{:g}"):
    if not xs: return ""
    med = statistics.median(xs)
    return fmt.format(med) if len(xs) == 1 else f"{fmt.format(med)} ({fmt.format(min(xs))}–{fmt.format(max(xs))})"
def ratio(c, m, ref, sub=None):
    rs = []
    for r in rounds:
        a, b = val.get((r, c, m)), val.get((r, ref, m))
        if sub:
            z = val.get((r, sub, m))
            if a is None or b is None or z is None: continue
            a, b = a - z, b - z
        if a is not None and b: rs.append(a / b)
    return cell(rs, "{:.2f}")
main = [c for c in cfgs if c != "vorn-idle"]
lines = [f"Median (min–max) over {len(rounds)} rounds; run {out.rstrip('/').split('/')[-1]}", "",
         "| metric | " + " | ".join(main) + " |", "|---" * (len(main) + 1) + "|"]
skip = {"start_failed", "srv_rss_mib_0", "srv_rss_mib_idle", "idle_sessions"}
for m in metrics:
    if m in skip or not any(series(c, m) for c in main): continue
    lines.append(f"| {m} | " + " | ".join(cell(series(c, m)) for c in main) + " |")
if "vorn-idle" in cfgs:
    lines += ["", "| vorn-server memory | MiB |", "|---|---|",
              f"| RSS, no session | {cell(series('vorn-idle', 'srv_rss_mib_0'))} |",
              f"| RSS, idle sessions connected | {cell(series('vorn-idle', 'srv_rss_mib_idle'))} |",
              f"| sessions connected | {cell(series('vorn-idle', 'idle_sessions'))} |"]
if "wg" in cfgs:
    others = [c for c in main if c != "wg"]
    lines += ["", "Ratio to wireguard-go in the same round, median (min–max):", "",
              "| metric | " + " | ".join(others) + " |", "|---" * (len(others) + 1) + "|"]
    for m in ["tcp1_mbps", "tcp1r_mbps", "tcp4_mbps", "tcp1_cpu_s_per_gb", "tcp1r_cpu_s_per_gb",
              "tcp4_cpu_s_per_gb", "tcp1_cpu_s_per_gb_srv", "tcp1_cpu_s_per_gb_cli", "ping_avg_ms"]:
        lines.append(f"| {m} | " + " | ".join(ratio(c, m, "wg") for c in others) + " |")
    if "veth" in cfgs:
        lines.append("| ping_avg_ms added to veth | " +
                     " | ".join(ratio(c, "ping_avg_ms", "wg", "veth") for c in others) + " |")
if "vorn-udp" in cfgs and "vorn-ssh" in cfgs:
    lines += ["", "vorn over SSH / vorn over UDP in the same round: tcp1 " +
              ratio("vorn-ssh", "tcp1_mbps", "vorn-udp") + ", tcp1r " +
              ratio("vorn-ssh", "tcp1r_mbps", "vorn-udp")]
open(f"{out}/summary.md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
}

if [ "${1:-}" = summarize ]; then
  summarize "$2"
  exit
fi
[ "$(id -u)" = 0 ] || {
  echo "run as root" >&2
  exit 1
}
for c in iperf3 jq ping python3; do command -v "$c" >/dev/null || {
  echo "missing: $c" >&2
  exit 1
}; done
case " $CONFIGS " in *" wg "*)
  for c in wireguard-go wg; do command -v "$c" >/dev/null || {
    echo "missing: $c (VORN_WITH_ANCHORS=1 scripts/install-deps)" >&2
    exit 1
  }; done
  ;;
esac
for b in server/vorn-server client/vorn-client tools/vorn-keygen; do
  [ -x "$BUILD/$b" ] || {
    echo "missing: $BUILD/$b (build it first)" >&2
    exit 1
  }
done

mkdir -p "$WORK"
: >"$OUT/results.tsv"
cleanup() {
  stop_started
  lab_down "$NS_S" "$NS_C"
  rm -rf "$WORK/wg" "$WORK/vorn"  # throwaway keys
}
trap cleanup EXIT
trap 'exit 130' INT TERM
lab_up "$NS_S" "$NS_C" "$ADDR_S" "$ADDR_C" || exit 1
{
  echo "date: $(date -Is)"
  echo "kernel: $(uname -r)"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2) x $(nproc)"
  echo "iperf3: $(iperf3 --version | head -1)"
  command -v wireguard-go >/dev/null && echo "wireguard-go: $(wireguard-go --version | head -1)"
  echo "vorn: $(git -C "$ROOT" describe --always --dirty 2>/dev/null)"
  echo "settings: ROUNDS=$ROUNDS DUR=$DUR CONFIGS=$CONFIGS IDLE_SESSIONS=$IDLE_SESSIONS"
} >"$OUT/versions.txt"

read -r -a CFG_LIST <<<"$CONFIGS"
N=${#CFG_LIST[@]}
for ROUND in $(seq "$ROUNDS"); do
  for k in $(seq 0 $((N - 1))); do run_config "${CFG_LIST[$(((k + ROUND - 1) % N))]}"; done
  if [ "$IDLE_SESSIONS" -gt 0 ] && [[ " $CONFIGS " == *" vorn-"* ]]; then idle_test; fi
done
summarize "$OUT"
log "results in $OUT"
