#!/usr/bin/env python3
"""HTTP/1.1 clients that leave: each connection sends one whole request, then closes a moment later
without reading the answer (a phone that gave up on the page, or walked off the hotspot).

  h1_leavers.py PORT METHOD PATH BODY CONNS ADDRS LINGER_MS [CONTENT_TYPE]

CONNS connections are spread over ADDRS source addresses (127.0.1.1, 127.0.1.2, ...). All are
opened and sent first; LINGER_MS after the last request went, every connection is closed. Prints
"sent=N left=T", T the wall-clock time (seconds since the epoch) of the last close.
"""

import socket
import sys
import time


def main(argv):
    port, method, path, body = int(argv[1]), argv[2], argv[3], argv[4].encode()
    conns, addrs, linger_ms = int(argv[5]), int(argv[6]), int(argv[7])
    content_type = argv[8] if len(argv) > 8 else "application/json"
    request = (
        f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    opened = []
    for i in range(conns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((f"127.0.1.{i % addrs + 1}", 0))
        sock.connect(("127.0.0.1", port))
        opened.append(sock)
    sent = 0
    for sock in opened:
        try:
            sock.sendall(request)
            sent += 1
        except OSError:
            pass
    time.sleep(linger_ms / 1000.0)
    for sock in opened:
        sock.close()
    print(f"sent={sent} left={time.time():.6f}")


if __name__ == "__main__":
    main(sys.argv)
