#!/usr/bin/env bash
# The SSH road end to end: what an ordinary SSH client sees, the VPN over an
# SSH channel, the fallback from UDP, both roads with padding and jitter on,
# and a server whose SSH side cannot start. These restart the server.
set -uo pipefail
source "$(dirname "$0")/e2e_lib.sh"
e2e_init e2e-ssh

SRV=vorn-ss-$E2E_ID
NS_A=vorn-sa-$E2E_ID
NS_B=vorn-sb-$E2E_ID
UDP_PORT=$((20000 + E2E_ID % 20000))
SSH_PORT=$((UDP_PORT + 1))
SERVER_IP=10.0.0.2

e2e_lab "$SRV" "$NS_A" "$NS_B" || e2e_abort "the namespaces could not be set up"
KEYS=$E2E_DIR/keys
e2e_keys "$KEYS" 3 "$UDP_PORT" "$SSH_PORT" || e2e_abort "vorn-keygen failed"
# Client 3 is left off the allow list.
fp3=$(sed -n 's/^# Fingerprint of this client.*: //p' "$KEYS/client-3.toml")
grep -vF "\"$fp3\"," "$KEYS/server.toml" >"$KEYS/server-allow.toml"
e2e_client_config "$KEYS/client-1.toml" "$E2E_DIR/c1.toml" 0
e2e_client_config "$KEYS/client-2.toml" "$E2E_DIR/c2.toml" 1
e2e_client_config "$KEYS/client-3.toml" "$E2E_DIR/c3.toml" 1 handshake_timeout_ms=1000
# Nothing listens on UDP_PORT + 2: UDP gets no answer at all.
e2e_client_config "$KEYS/client-2.toml" "$E2E_DIR/c2-closed.toml" 1 \
  server="\"${E2E_SERVER_ADDR[1]}:$((UDP_PORT + 2))\"" handshake_timeout_ms=1000

SLOG=$E2E_DIR/server.log
e2e_start_server server_pid "$SRV" "$KEYS/server-allow.toml" "$SLOG" ||
  e2e_abort "the server did not start"
e2e_wait_tcp "$SRV" "$SSH_PORT" 20 || e2e_abort "nothing listens on TCP $SSH_PORT"

openssh_greeting() {
  local out="$E2E_DIR/ssh.out"
  # -T with no command asks for a shell. The server closes the channel
  # without an exit status, so ssh's own status says nothing here.
  timeout 30 ip netns exec "$NS_A" ssh -F /dev/null -T -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10 \
    -p "$SSH_PORT" "anyuser@${E2E_SERVER_ADDR[0]}" </dev/null >"$out" 2>"$E2E_DIR/ssh.err"
  E2E_LOGS+=("$E2E_DIR/ssh.err")
  cmp -s "$out" <(printf 'Welcome to Simple SSH Server.\r\n') ||
    e2e_fail "ssh printed $(od -c "$out" | head -n 4)"
}

junk_on_ssh_port() {
  local out
  out=$(timeout 60 ip netns exec "$NS_A" "$E2E_PY" "$E2E_TOOLS" junk-tcp \
    "${E2E_SERVER_ADDR[0]}" "$SSH_PORT" 2>&1) || e2e_fail "junk sender: $out" || return 1
  e2e_alive "$server_pid" || e2e_fail "the server died" || return 1
  openssh_greeting
}

password_refused() {
  local out
  "$E2E_PY" -c 'import paramiko' 2>/dev/null ||
    e2e_fail "python3-paramiko is missing (scripts/install-deps)" || return 1
  out=$(timeout 60 ip netns exec "$NS_A" "$E2E_PY" "$E2E_TOOLS" ssh-auth \
    "${E2E_SERVER_ADDR[0]}" "$SSH_PORT" 2>&1) || e2e_fail "$out" || return 1
  grep -q "password login refused" <<<"$out" || e2e_fail "$out"
}

# The server's end of a session over SSH: address in the log, pings both ways,
# and once the client is gone its address serves the next client.
vpn_over_ssh() {
  local pid from ip
  e2e_start_client pid "$NS_A" "$E2E_DIR/c1.toml" "$E2E_DIR/client-1.log" --transport ssh ||
    return 1
  ip=$E2E_CLIENT_IP
  e2e_has "$E2E_DIR/client-1.log" "via SSH" || e2e_fail "client 1 did not use SSH" || return 1
  e2e_expect_log "$SLOG" "SSH VPN:  IP Route $ip Assigned" 5 || return 1
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server" || return 1
  e2e_expect_ping "$SRV" "$ip" "the server to client 1" || return 1
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server" 1372 || return 1
  e2e_expect_ping "$SRV" "$ip" "the server to client 1" 1372 || return 1
  e2e_expect_transfer "$NS_A" "$SRV" "$SERVER_IP" "$((UDP_PORT + 3))" || return 1
  from=$(e2e_mark "$SLOG")
  e2e_stop_client "$pid" "$ip" || return 1
  e2e_expect_log "$SLOG" "VPN Stream cleanly wiped down: \"$ip\"" 10 "$from" || return 1
  e2e_start_client pid "$NS_B" "$E2E_DIR/c2.toml" "$E2E_DIR/client-2.log" --transport ssh ||
    return 1
  [[ $E2E_CLIENT_IP == "$ip" ]] ||
    e2e_fail "the next client got $E2E_CLIENT_IP, not the freed $ip" || return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server" || return 1
  e2e_expect_ping "$SRV" "$ip" "the server to client 2" || return 1
  e2e_stop_client "$pid" "$ip"
}

auto_falls_back() {
  local pid
  e2e_start_client pid "$NS_B" "$E2E_DIR/c2-closed.toml" "$E2E_DIR/client-2-auto.log" \
    --transport auto || return 1
  e2e_has "$E2E_DIR/client-2-auto.log" "No answer over UDP" ||
    e2e_fail "no fallback logged" || return 1
  e2e_has "$E2E_DIR/client-2-auto.log" "via SSH" || e2e_fail "the tunnel is not over SSH" ||
    return 1
  e2e_expect_ping "$NS_B" "$SERVER_IP" "client 2 to the server" || return 1
  e2e_expect_ping "$SRV" "$E2E_CLIENT_IP" "the server to client 2"
}

# The server never answers a refused client; over SSH the client must give up
# on its own, as over UDP.
not_allowed_gets_nothing() {
  local from
  from=$(e2e_mark "$SLOG")
  e2e_expect_refused_client "$NS_B" "$E2E_DIR/c3.toml" "$E2E_DIR/client-3.log" \
    --transport auto || return 1
  e2e_has "$SLOG" "SSH Session disconnected abruptly: Client $fp3 access denied" "$from" ||
    e2e_fail "the server did not log the refusal over SSH" || return 1
  ! e2e_has "$SLOG" "[Registry] Pre-registered client" "$from" ||
    e2e_fail "the server registered a session for the refused client"
}

# Restarts the server with CONFIG; the old one is stopped first.
restart_server() {
  e2e_stop "$server_pid" >/dev/null
  SLOG=$1
  e2e_start_server server_pid "$SRV" "$2" "$SLOG"
}

# Padding and per-packet delays reorder and reshape what crosses; both roads
# must still carry full-size packets and a bulk transfer.
stealth_on() {
  local pid transport port=$((UDP_PORT + 5))
  sed -e 's/^max_jitter_ns = .*/max_jitter_ns = 2000000/' -e 's/^padding_step = .*/padding_step = 64/' \
    "$KEYS/server.toml" >"$E2E_DIR/server-stealth.toml"
  restart_server "$E2E_DIR/server-stealth.log" "$E2E_DIR/server-stealth.toml" || return 1
  e2e_wait_tcp "$SRV" "$SSH_PORT" 20 || e2e_fail "nothing listens on TCP $SSH_PORT" || return 1
  e2e_client_config "$KEYS/client-1.toml" "$E2E_DIR/c1-stealth.toml" 0 padding_step=64
  for transport in udp ssh; do
    e2e_start_client pid "$NS_A" "$E2E_DIR/c1-stealth.toml" \
      "$E2E_DIR/client-1-stealth-$transport.log" --transport "$transport" || return 1
    e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server over $transport" 1372 ||
      return 1
    e2e_expect_ping "$SRV" "$E2E_CLIENT_IP" "the server to client 1 over $transport" 1372 ||
      return 1
    e2e_expect_transfer "$NS_A" "$SRV" "$SERVER_IP" "$port" || return 1
    e2e_stop_client "$pid" "$E2E_CLIENT_IP" || return 1
    port=$((port + 2))
  done
}

missing_host_key() {
  local pid
  sed "s|^ssh_host_key = .*|ssh_host_key = \"$E2E_DIR/no-such-key\"|" "$KEYS/server.toml" \
    >"$E2E_DIR/server-nokey.toml"
  restart_server "$E2E_DIR/server-nokey.log" "$E2E_DIR/server-nokey.toml" || return 1
  e2e_expect_log "$SLOG" "SSH Server failed: " 10 || return 1
  ! e2e_has "$SLOG" "SSH Started On" || e2e_fail "\"SSH Started On\" logged without a key" ||
    return 1
  e2e_start_client pid "$NS_A" "$E2E_DIR/c1.toml" "$E2E_DIR/client-1-nokey.log" \
    --transport udp || return 1
  e2e_expect_ping "$NS_A" "$SERVER_IP" "client 1 to the server over UDP" || return 1
  e2e_expect_ping "$SRV" "$E2E_CLIENT_IP" "the server to client 1 over UDP"
}

ssh_port_taken() {
  local holder started failed
  e2e_start holder "$SRV" "$E2E_DIR/holder.log" "$E2E_PY" -u "$E2E_TOOLS" hold-tcp \
    "$SSH_PORT" 120
  e2e_expect_log "$E2E_DIR/holder.log" "listening" 10 0 "$holder" || return 1
  restart_server "$E2E_DIR/server-taken.log" "$KEYS/server.toml" || return 1
  e2e_expect_log "$SLOG" "SSH Server failed: " 10 || return 1
  grep -F "SSH Server failed: " "$SLOG" | grep -qi "in use" ||
    e2e_fail "the failure is not the bind error" || return 1
  started=$(grep -nF "SSH Started On: 0.0.0.0:$SSH_PORT" "$SLOG" | head -n 1 | cut -d: -f1)
  failed=$(grep -nF "SSH Server failed: " "$SLOG" | head -n 1 | cut -d: -f1)
  if [[ -z $started ]] || ((started > failed)); then
    e2e_fail "\"SSH Started On\" must come before the failure"
  fi
}

e2e_case "ssh: an OpenSSH client gets the greeting" openssh_greeting
e2e_case "ssh: junk on the SSH port: the server goes on" junk_on_ssh_port
e2e_case "ssh: a password login is refused, none accepted" password_refused
e2e_case "ssh: vorn-client over SSH, ping both ways, address freed" vpn_over_ssh
e2e_case "ssh: auto falls back to SSH when UDP gets no answer" auto_falls_back
e2e_case "ssh: a client not on the allow list gets no answer" not_allowed_gets_nothing
e2e_case "stealth: with padding and jitter both roads carry 8 MB each way" stealth_on
e2e_case "ssh: without its host key the server still serves UDP" missing_host_key
e2e_case "ssh: SSH port in use: logged after SSH Started On" ssh_port_taken
e2e_finish
