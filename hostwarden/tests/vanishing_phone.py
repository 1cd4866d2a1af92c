#!/usr/bin/env python3
"""A phone on the hotspot that walks out of range: run in a network namespace of its own, it waits for
LINK (one end of a veth pair the test moves in), takes PHONE_CIDR on it, opens CONNS connections to
SERVER:2470 asking for PATH (an event stream) and reads each one's first event, then prints "ready".
Once the file DROP exists it sets LINK down, so that nothing it sends or is sent reaches anyone (no
FIN, no reset: its sockets stay open), and prints "dropped". It then waits to be killed.

  vanishing_phone.py IP SERVER PHONE_CIDR LINK PATH CONNS DROP
"""

import os
import socket
import subprocess
import sys
import time

from weak_link_phone import wait_for_link


def main(argv):
    ip, server, cidr, link, path, conns, drop = argv[1], argv[2], argv[3], argv[4], argv[5], int(argv[6]), argv[7]
    wait_for_link(ip, link, cidr)
    request = f"GET {path} HTTP/1.1\r\nHost: {server}\r\n\r\n".encode()
    opened = []
    deadline = time.time() + 60
    while len(opened) < conns:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(5)
        try:
            sock.connect((server, 2470))
        except OSError:
            sock.close()
            if time.time() > deadline:
                sys.exit("no connection to the service")
            time.sleep(0.1)
            continue
        sock.sendall(request)
        got = b""
        while b"data:" not in got:
            piece = sock.recv(4096)
            if not piece:
                sys.exit("the stream ended")
            got += piece
        opened.append(sock)
    print("ready", flush=True)
    while not os.path.exists(drop):
        time.sleep(0.05)
    subprocess.run([ip, "link", "set", link, "down"], check=True)
    print("dropped", flush=True)
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main(sys.argv)
