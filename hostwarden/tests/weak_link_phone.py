#!/usr/bin/env python3
"""A phone on the hotspot whose link drops out for a while during a transfer: run in a network
namespace of its own, it waits for LINK (one end of a veth pair the test moves in), takes PHONE_CIDR
on it and sends its request to SERVER:2470. CUT_AT seconds after the request's head went out it
sets LINK down for CUT_FOR seconds (nothing it sends or is sent reaches anyone: no FIN, no reset,
its socket stays open), then up again. It prints "sent" once the head went, then "answer <status>
<body>" when the answer came whole, or "no answer: <why>".

  weak_link_phone.py IP SERVER PHONE_CIDR LINK download JSON CUT_AT CUT_FOR
      POST /api/update/download with the JSON body, then waits for the answer.
  weak_link_phone.py IP SERVER PHONE_CIDR LINK upload ARCHIVE SECONDS CUT_AT CUT_FOR
      POST /api/update/upload, the archive as the one field of a multipart body sent at an even
      pace over SECONDS (what the outage held back goes as soon as the link takes it again).
"""

import socket
import subprocess
import sys
import threading
import time


def wait_for_link(ip, link, cidr):
    """Waits for LINK to come into this namespace, then takes CIDR on it (vanishing_phone.py too)."""
    deadline = time.time() + 30
    while subprocess.run([ip, "link", "show", link], capture_output=True).returncode != 0:
        if time.time() > deadline:
            sys.exit(f"{link} never came")
        time.sleep(0.05)
    for args in (["link", "set", "lo", "up"], ["addr", "add", cidr, "dev", link], ["link", "set", link, "up"]):
        subprocess.run([ip] + args, check=True)


def connect(server):
    deadline = time.time() + 60
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(5)
        try:
            sock.connect((server, 2470))
            sock.settimeout(None)
            return sock
        except OSError:
            sock.close()
            if time.time() > deadline:
                sys.exit("no connection to the service")
            time.sleep(0.1)


def cut_later(ip, link, at, length):
    def cut():
        time.sleep(at)
        subprocess.run([ip, "link", "set", link, "down"], check=True)
        print("cut %.1f" % (time.monotonic() - started), file=sys.stderr, flush=True)
        time.sleep(length)
        subprocess.run([ip, "link", "set", link, "up"], check=True)
        print("back %.1f" % (time.monotonic() - started), file=sys.stderr, flush=True)

    started = time.monotonic()
    if length > 0:
        threading.Thread(target=cut, daemon=True).start()


def read_answer(sock):
    got = b""
    while b"\r\n\r\n" not in got:
        piece = sock.recv(65536)
        if not piece:
            raise OSError("closed before the answer's head: %r" % got)
        got += piece
    head, body = got.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = sock.recv(65536)
        if not piece:
            raise OSError("closed within the answer's body")
        body += piece
    return status, body.decode("utf-8", "replace")


def main(argv):
    ip, server, cidr, link, mode = argv[1:6]
    wait_for_link(ip, link, cidr)
    sock = connect(server)
    try:
        if mode == "download":
            body = argv[6].encode()
            at, length = float(argv[7]), float(argv[8])
            sock.sendall(("POST /api/update/download HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\n\r\n" % (server, len(body))).encode() + body)
            print("sent", flush=True)
            cut_later(ip, link, at, length)
        else:
            with open(argv[6], "rb") as archive:
                data = archive.read()
            seconds, at, length = float(argv[7]), float(argv[8]), float(argv[9])
            boundary = "weaklinkphone"
            body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.tar.xz\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data +
                    ("\r\n--%s--\r\n" % boundary).encode())
            sock.sendall(("POST /api/update/upload HTTP/1.1\r\nHost: %s\r\nContent-Type: multipart/form-data; "
                          "boundary=%s\r\nContent-Length: %d\r\n\r\n" % (server, boundary, len(body))).encode())
            print("sent", flush=True)
            cut_later(ip, link, at, length)
            started = time.monotonic()
            piece = 4096
            for offset in range(0, len(body), piece):
                due = started + seconds * offset / len(body)
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
                sock.sendall(body[offset:offset + piece])
        status, text = read_answer(sock)
        print("answer %s %s" % (status, text), flush=True)
    except OSError as error:
        print("no answer: %s" % error, flush=True)
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main(sys.argv)
