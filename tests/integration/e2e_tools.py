"""Small network actors for the end-to-end scripts; each one ends on its own.

  junk HOST PORT                  random UDP datagrams of many sizes
  relay PORT HOST PORT SECONDS    UDP relay from 127.0.0.1:PORT to HOST:PORT; on
                                  SIGUSR1 it moves to a new outbound port, as a
                                  NAT that lost its mapping would
  ssh-auth HOST PORT              password login refused, "none" accepted
  hold-tcp PORT SECONDS           listens on 0.0.0.0:PORT so nobody else can
"""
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


def relay(listen_port, host, port, seconds):
    target = (host, int(port))
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", int(listen_port)))

    def outbound():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        print(f"outbound port {s.getsockname()[1]}", flush=True)
        return s

    back = outbound()
    move = False

    def on_usr1(*_):
        nonlocal move
        move = True

    signal.signal(signal.SIGUSR1, on_usr1)
    client = None
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        if move:
            move = False
            back.close()
            back = outbound()
        ready, _, _ = select.select([front, back], [], [], 0.1)
        for s in ready:
            data, addr = s.recvfrom(65535)
            if s is front:
                client = addr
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
    commands = {"junk": junk, "relay": relay, "ssh-auth": ssh_auth, "hold-tcp": hold_tcp}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    return commands[sys.argv[1]](*sys.argv[2:]) or 0


if __name__ == "__main__":
    sys.exit(main())
