"""Small network actors for the end-to-end scripts; each one ends on its own.

  junk HOST PORT                  random UDP datagrams of many sizes
  junk-tcp HOST PORT              TCP connections carrying random bytes, before
                                  and after a valid identification line
  relay PORT HOST PORT SECONDS    UDP relay from 127.0.0.1:PORT to HOST:PORT; on
                                  SIGUSR1 it moves to a new outbound port, as a
                                  NAT that lost its mapping would; on SIGUSR2 it
                                  sends forged datagrams under the session's
                                  prefix, and replays the client's last ones
                                  from another port
  ssh-auth HOST PORT              password login refused, "none" accepted
  hold-tcp PORT SECONDS           listens on 0.0.0.0:PORT so nobody else can
"""
import collections
import os
import select
import signal
import socket
import sys
import time


def junk(host, port):
    # Below the 4-byte prefix, between prefix and handshake minimum, and
    # handshake-sized: each takes a different road through the server.
    sizes = [0, 1, 3, 4, 12, 40, 77, 78, 79, 200, 1200, 1452, 2000, 4000]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _ in range(5):
            for n in sizes:
                s.sendto(os.urandom(n), (host, int(port)))
    print(f"sent {5 * len(sizes)} datagrams")


def junk_tcp(host, port):
    openings = [b"", os.urandom(1), os.urandom(300), os.urandom(5000),
                b"SSH-2.0-junk\r\n" + os.urandom(2000),
                b"SSH-2.0-junk\r\n" + b"\0\0\0\x0c\x0a\x14" + os.urandom(600)]
    for data in openings:
        with socket.create_connection((host, int(port)), timeout=10) as s:
            # The server may hang up at any point of this; that is its right.
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                s.settimeout(2)
                while s.recv(4096):
                    pass
            except OSError:
                pass
    print(f"sent {len(openings)} connections")


def relay(listen_port, host, port, seconds):
    target = (host, int(port))
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", int(listen_port)))

    def outbound(what="outbound"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        print(f"{what} port {s.getsockname()[1]}", flush=True)
        return s

    back = outbound()
    pending = set()
    signal.signal(signal.SIGUSR1, lambda *_: pending.add("move"))
    signal.signal(signal.SIGUSR2, lambda *_: pending.add("attack"))
    client = None
    recent = collections.deque(maxlen=5)
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        if "move" in pending:
            pending.discard("move")
            back.close()
            back = outbound()
        if "attack" in pending and recent:
            pending.discard("attack")
            prefix = recent[-1][:4]
            # 20 bytes is too short to open; the others fail authentication.
            for n in (16, 96, 1196):
                back.sendto(prefix + os.urandom(n), target)
            with outbound("replayer") as evil:
                for d in recent:
                    evil.sendto(d, target)
            print("attack sent", flush=True)
        ready, _, _ = select.select([front, back], [], [], 0.1)
        for s in ready:
            data, addr = s.recvfrom(65535)
            if s is front:
                client = addr
                recent.append(data)
                back.sendto(data, target)
            elif client is not None and addr == target:
                front.sendto(data, client)


def ssh_auth(host, port):
    import paramiko

    def transport():
        sock = socket.create_connection((host, int(port)), timeout=10)
        t = paramiko.Transport(sock)
        t.start_client(timeout=10)
        return t

    t = transport()
    start = time.monotonic()
    try:
        t.auth_password("anyuser", "secret")
        print("password login accepted")
        return 1
    except paramiko.AuthenticationException:
        print(f"password login refused after {time.monotonic() - start:.1f} s")
    finally:
        t.close()
    t = transport()
    try:
        t.auth_none("anyuser")
    except paramiko.AuthenticationException as e:
        print(f"login without credentials refused: {e}")
        return 1
    finally:
        t.close()
    print("login without credentials accepted")
    return 0


def hold_tcp(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Past connections may linger in TIME_WAIT; a listener still excludes
    # every other bind, whatever its options.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(port)))
    s.listen(1)
    print("listening", flush=True)
    time.sleep(float(seconds))


def main():
    commands = {"junk": junk, "junk-tcp": junk_tcp, "relay": relay, "ssh-auth": ssh_auth, "hold-tcp": hold_tcp}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[sys.argv[1]](*sys.argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main())
