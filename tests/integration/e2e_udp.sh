#!/usr/bin/env bash
# The UDP road end to end: vorn-server in one namespace, vorn-clients in two
# others, each client namespace on its own veth link to the server's.
set -uo pipefail
source "$(dirname "$0")/e2e_lib.sh"
e2e_init e2e-udp

SRV=vorn-us-$E2E_ID
NS_A=vorn-ua-$E2E_ID
NS_B=vorn-ub-$E2E_ID
UDP_PORT=$((20000 + E2E_ID % 20000))
SSH_PORT=$((UDP_PORT + 1))
RELAY_PORT=$((UDP_PORT + 2))
IPERF_PORT=$((UDP_PORT + 3))
SERVER_IP=10.0.0.2

e2e_lab "$SRV" "$NS_A" "$NS_B" || e2e_abort "the namespaces could not be set up"
KEYS=$E2E_DIR/keys
e2e_keys "$KEYS" 4 "$UDP_PORT" "$SSH_PORT" || e2e_abort "vorn-keygen failed"
# Client 3 is left off the allow list.
fp3=$(sed -n 's/^# Fingerprint of this client.*: //p' "$KEYS/client-3.toml")
grep -vF "\"$fp3\"," "$KEYS/server.toml" >"$KEYS/server-allow.toml"
e2e_client_config "$KEYS/client-1.toml" "$E2E_DIR/c1.toml" 0
e2e_client_config "$KEYS/client-2.toml" "$E2E_DIR/c2.toml" 1
e2e_client_config "$KEYS/client-3.toml" "$E2E_DIR/c3.toml" 1 handshake_timeout_ms=1000
e2e_client_config "$KEYS/client-4.toml" "$E2E_DIR/c4.toml" 1
# Nothing listens on UDP_PORT + 5, and each unanswered attempt takes 10 s.
e2e_client_config "$KEYS/client-4.toml" "$E2E_DIR/c4-closed.toml" 1 \
  server="\"${E2E_SERVER_ADDR[1]}:$((UDP_PORT + 5))\"" handshake_timeout_ms=10000

SLOG=$E2E_DIR/server.log
E2E_SERVER_LOG_FILTER=info,vorn_server::auth_handler=debug
e2e_start_server server_pid "$SRV" "$KEYS/server-allow.toml" "$SLOG" ||
  e2e_abort "the server did not start"
# Client 1 stays connected through every case: whatever the others do must
# not disturb it.
e2e_start_client c1_pid "$NS_A" "$E2E_DIR/c1.toml" "$E2E_DIR/client-1.log" --transport udp ||
  e2e_abort "client 1 did not connect"
C1_IP=$E2E_CLIENT_IP

ping_both_ways() {
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server" || return 1
  e2e_expect_ping "$SRV" "$C1_IP" "the server to client 1" || return 1
  # 1372 bytes of payload make a packet of the full 1400-byte MTU.
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server" 1372 || return 1
  e2e_expect_ping "$SRV" "$C1_IP" "the server to client 1" 1372
}

bulk_transfer() {
  e2e_expect_transfer "$NS_A" "$SRV" "$SERVER_IP" "$IPERF_PORT"
}

two_clients() {
  local pid
  e2e_start_client pid "$NS_B" "$E2E_DIR/c2.toml" "$E2E_DIR/client-2.log" --transport udp ||
    return 1
  [[ $E2E_CLIENT_IP != "$C1_IP" ]] || e2e_fail "both clients got $C1_IP" || return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server" || return 1
  e2e_expect_ping "$SRV" "$E2E_CLIENT_IP" "the server to client 2" || return 1
  e2e_expect_ping "$SRV" "$C1_IP" "the server to client 1" || return 1
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server" || return 1
  e2e_stop_client "$pid" "$E2E_CLIENT_IP"
}

ended_client_frees_address() {
  local pid ip
  e2e_start_client pid "$NS_B" "$E2E_DIR/c2.toml" "$E2E_DIR/client-2b.log" --transport udp ||
    return 1
  ip=$E2E_CLIENT_IP
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server" || return 1
  e2e_stop_client "$pid" "$ip" || return 1
  e2e_start_client pid "$NS_B" "$E2E_DIR/c4.toml" "$E2E_DIR/client-4.log" --transport udp ||
    return 1
  [[ $E2E_CLIENT_IP == "$ip" ]] ||
    e2e_fail "the next client got $E2E_CLIENT_IP, not the freed $ip" || return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 4 to the server" || return 1
  e2e_stop_client "$pid" "$ip"
}

junk_is_dropped() {
  local from out
  from=$(e2e_mark "$SLOG")
  out=$(ip netns exec "$NS_B" timeout 20 "$E2E_PY" "$E2E_TOOLS" junk \
    "${E2E_SERVER_ADDR[1]}" "$UDP_PORT" 2>&1) || e2e_fail "junk sender: $out" || return 1
  e2e_expect_log "$SLOG" "[Socket] Dropping unknown/short packet from ${E2E_CLIENT_ADDR[1]}:" 10 \
    "$from" || return 1
  e2e_expect_log "$SLOG" "[AUTH] Handshake dropped from ${E2E_CLIENT_ADDR[1]}:" 10 "$from" ||
    return 1
  e2e_alive "$server_pid" || e2e_fail "the server died" || return 1
  ping_both_ways
}

not_allowed_gets_nothing() {
  local from
  from=$(e2e_mark "$SLOG")
  e2e_expect_refused_client "$NS_B" "$E2E_DIR/c3.toml" "$E2E_DIR/client-3.log" \
    --transport udp || return 1
  e2e_has "$SLOG" "[Auth] Client $fp3 " "$from" ||
    e2e_fail "the server did not log the refusal of $fp3" || return 1
  ! e2e_has "$SLOG" "[Registry] Pre-registered client" "$from" ||
    e2e_fail "the server registered a session for the refused client" || return 1
  [[ -z $(ip -n "$NS_B" -o link show type tun) ]] ||
    e2e_fail "the refused client created a TUN device"
}

stop_while_waiting() {
  local pid status
  e2e_start pid "$NS_B" "$E2E_DIR/client-4-closed.log" env VORN_LOG_STYLE=never "$CLIENT_BIN" \
    -c "$E2E_DIR/c4-closed.toml" --transport udp
  e2e_expect_log "$E2E_DIR/client-4-closed.log" "Handshake with" 10 0 "$pid" || return 1
  e2e_stop "$pid"
  status=$?
  ((status == 0)) ||
    e2e_fail "status $status: SIGTERM did not end the client while it waited for the server" ||
    return 1
  e2e_has "$E2E_DIR/client-4-closed.log" "Stopping." || e2e_fail "no \"Stopping.\" logged"
}

# The relay in the client's namespace stands for a NAT: the server sees the
# client's datagrams come from a new port mid-session. Sets RELAY_PID,
# RELAYED_PID and RELAYED_IP.
start_relayed_client() {
  e2e_client_config "$KEYS/client-2.toml" "$E2E_DIR/c2-relay.toml" 1 \
    server="\"127.0.0.1:$RELAY_PORT\""
  e2e_start RELAY_PID "$NS_B" "$E2E_DIR/relay-$1.log" "$E2E_PY" -u "$E2E_TOOLS" relay \
    "$RELAY_PORT" "${E2E_SERVER_ADDR[1]}" "$UDP_PORT" 120
  e2e_expect_log "$E2E_DIR/relay-$1.log" "outbound port" 10 0 "$RELAY_PID" || return 1
  e2e_start_client RELAYED_PID "$NS_B" "$E2E_DIR/c2-relay.toml" "$E2E_DIR/client-2-$1.log" \
    --transport udp || return 1
  RELAYED_IP=$E2E_CLIENT_IP
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server"
}

new_source_port() {
  local from
  start_relayed_client move || return 1
  from=$(e2e_mark "$SLOG")
  kill -USR1 "$RELAY_PID"
  e2e_wait_log "$E2E_DIR/relay-move.log" "outbound port" 5 1 ||
    e2e_fail "the relay did not move" || return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server after the move" || return 1
  e2e_expect_ping "$SRV" "$RELAYED_IP" "the server to client 2 after the move" || return 1
  e2e_expect_log "$SLOG" "[Registry] Client $RELAYED_IP roamed from ${E2E_CLIENT_ADDR[1]}:" 5 \
    "$from" || return 1
  ! e2e_has "$SLOG" "[Registry] Client $RELAYED_IP removed." "$from" ||
    e2e_fail "the session was dropped instead of following the client"
}

# Datagrams under the session's prefix that do not open, and genuine ones
# replayed from elsewhere, must neither end the session nor move it.
forged_and_replayed() {
  local from log=$E2E_DIR/relay-attack.log client_port replayer
  start_relayed_client attack || return 1
  client_port=$(sed -n 's/^outbound port //p' "$log")
  from=$(e2e_mark "$SLOG")
  kill -USR2 "$RELAY_PID"
  e2e_expect_log "$log" "attack sent" 5 || return 1
  replayer=$(sed -n 's/^replayer port //p' "$log")
  e2e_expect_log "$SLOG" "Session decryption failed for ${E2E_CLIENT_ADDR[1]}:$client_port" 5 \
    "$from" || return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server" || return 1
  e2e_expect_ping "$SRV" "$RELAYED_IP" "the server to client 2" || return 1
  ! e2e_has "$SLOG" " roamed from " "$from" ||
    e2e_fail "the session moved (replayer port $replayer)" || return 1
  ! e2e_has "$SLOG" "[Registry] Client $RELAYED_IP removed." "$from" ||
    e2e_fail "the session was dropped"
}

e2e_case "udp: ping both ways through the tunnel" ping_both_ways
e2e_case "udp: 8 MB each way through the tunnel" bulk_transfer
e2e_case "udp: two clients at once" two_clients
e2e_case "udp: a client that ends frees its address" ended_client_frees_address
e2e_case "udp: junk datagrams are dropped, sessions go on" junk_is_dropped
e2e_case "udp: a client not on the allow list gets no answer" not_allowed_gets_nothing
e2e_case "udp: SIGTERM ends a client still waiting for an answer" stop_while_waiting
e2e_case "udp: a client moving to a new source port keeps its session" new_source_port
e2e_case "udp: forged and replayed datagrams neither end nor move a session" forged_and_replayed
e2e_case "udp: the first client is still connected" ping_both_ways
e2e_finish
