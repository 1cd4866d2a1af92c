#!/usr/bin/python3
"""Hostile clients of hostwarden spread over many loopback addresses, for its attack benchmarks. Each
attacker prints one "held=..." line once its load is in place, then holds its connections until
killed (SIGUSR1 makes the HTTP/2 ones reset every stream they opened and keep the connections idle).

Address number I is 127.1.(I // 250).(I % 250 + 1): FIRST and ADDRS choose the attackers' addresses,
so that several attackers started side by side never share one.

  h1-streams PORT FIRST ADDRS PER_ADDR PATH
      HTTP/1.1 GETs of PATH (an event stream), one a connection, whose answers are never read
      -> "held=<connections whose request went>"
  h1-bodies PORT FIRST ADDRS PER_ADDR PATH DECLARED STEP PERIOD
      HTTP/1.1 POSTs declaring a JSON body of DECLARED bytes that send STEP bytes of it every
      PERIOD seconds -> "held=<connections whose first bytes went>"
  h2-streams PORT FIRST ADDRS CONNS STREAMS METHOD PATH KIB ZERO_WINDOW
      HTTP/2 connections (CONNS an address) of STREAMS requests each; KIB > 0 sends that much body on
      each stream as the windows allow, never ending it; ZERO_WINDOW 1 lets no answer DATA through
      -> "held=<answer heads> statuses=<status:count,...> body_bytes=<sent>"
  h2-post-pair PORT PATH DECLARED
      two POSTs on one HTTP/2 connection, each declaring DECLARED bytes of JSON (a short object and
      spaces) with its first bytes right behind the headers, both sent in full as the windows allow
      -> "accepted=<answered neither 503 nor refused> statuses=<...>"
  h2-idle PORT FIRST ADDRS CONNS
      idle HTTP/2 connections, each settled with a PING -> "held=<connections>"
  h2-stuck PORT FIRST ADDRS CONNS STREAMS PERIOD PATH
      HTTP/2 connections (CONNS an address) with a 4 KiB receive buffer and wide windows (1 MiB a
      stream, 16 MiB the connection) that never read, STREAMS GETs of PATH each, and STREAMS more
      on each still open every PERIOD seconds (0: none) -> "held=<connections>"
  h2-fetch PORT FIRST ADDRS STREAMS PATH
      one HTTP/2 connection an address, all opened at once, with STREAMS GETs of PATH each, every
      answer read whole -> "fetched statuses=<status:count,...> bytes=<n>"
  h1-posts PORT FIRST ADDRS PER_ADDR PATH BYTES CONTENT_TYPE
      HTTP/1.1 POSTs of PATH, one a connection, each sending its whole body of BYTES bytes ("x"s)
      at once; the answers are never read -> "held=<connections whose body went>"
"""
import os
import select
import signal
import socket
import sys
import time

import h2.events
import h2.exceptions

# The tests' HTTP/2 client starts the connections; it is only imported (nothing written beside it).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostwarden", "tests"))
from h2_client import ask_in_rounds, headers, start_session, status_of, stuck_connection  # noqa: E402


def address(i):
    return "127.1.%d.%d" % (i // 250, i % 250 + 1)


def dial(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))


def held_forever():
    while True:
        time.sleep(60)


def h1_streams(port, first, addrs, per_addr, path):
    socks = []
    for a in range(first, first + addrs):
        for _ in range(per_addr):
            try:
                s = dial(port, address(a))
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n" % path).encode())
                socks.append(s)
            except OSError:
                pass
    print("held=%d" % len(socks), flush=True)
    held_forever()


def h1_bodies(port, first, addrs, per_addr, path, declared, step, period):
    socks = []
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (path, declared)).encode()
    body = b'{"ssid":"' + b"s" * (declared - 11) + b'"}'
    sent = {}
    for a in range(first, first + addrs):
        for _ in range(per_addr):
            try:
                s = dial(port, address(a))
                s.sendall(head + body[:step])
                sent[s] = step
            except OSError:
                pass
    print("held=%d" % len(sent), flush=True)
    while sent:
        time.sleep(period)
        for s in list(sent):
            try:
                s.sendall(body[sent[s]:sent[s] + step])
                sent[s] += step
                if sent[s] >= declared:
                    del sent[s]
            except OSError:
                del sent[s]
    held_forever()


class Attacker:
    """HTTP/2 connections of one attacker, pumped together."""

    def __init__(self, port):
        self.port = port
        self.conns = {}  # socket -> (H2Connection, stream ids)
        self.statuses = {}
        self.reset_asked = False
        signal.signal(signal.SIGUSR1, self.ask_reset)

    def ask_reset(self, *_):
        self.reset_asked = True

    def open(self, source, zero_window=False):
        sock = dial(self.port, source)
        conn = start_session(sock, zero_window)
        self.conns[sock] = (conn, [])
        return sock, conn

    def headers(self, method, path, extra=()):
        return headers(method, path, self.port, extra)

    def on_event(self, conn, event, zero_window):
        if isinstance(event, h2.events.ResponseReceived):
            status = status_of(event)
            self.statuses[status] = self.statuses.get(status, 0) + 1
        elif isinstance(event, h2.events.StreamReset) and event.error_code == 7:
            self.statuses["refused"] = self.statuses.get("refused", 0) + 1
        elif isinstance(event, h2.events.DataReceived) and not zero_window:
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)

    def pump(self, timeout, zero_window, on_event=None, socks=None):
        """One round of reading (of `socks`, by default every connection, each event to `on_event`,
        by default the statuses' count); False when no connection is left."""
        socks = list(self.conns) if socks is None else [s for s in socks if s in self.conns]
        if not socks:
            return False
        if on_event is None:
            def on_event(sock, conn, event):
                self.on_event(conn, event, zero_window)
        ready, _, _ = select.select(socks, [], [], timeout)
        for sock in ready:
            conn, _ = self.conns[sock]
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                del self.conns[sock]
                continue
            try:
                for event in conn.receive_data(data):
                    on_event(sock, conn, event)
                out = conn.data_to_send()
                if out:
                    sock.sendall(out)
            except (h2.exceptions.ProtocolError, OSError):
                del self.conns[sock]
        return bool(ready)

    def reset_all(self):
        for sock, (conn, sids) in list(self.conns.items()):
            for sid in sids:
                try:
                    conn.reset_stream(sid, error_code=8)  # CANCEL
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                    pass
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                del self.conns[sock]

    def hold(self, zero_window):
        while True:
            if self.reset_asked:
                self.reset_asked = False
                self.reset_all()
                print("reset", flush=True)
            if not self.pump(1, zero_window):
                time.sleep(1)


def h2_streams(port, first, addrs, conns, streams, method, path, kib, zero_window):
    attacker = Attacker(port)
    body = b"x" * (kib * 1024)
    sent = {}  # (socket, sid) -> bytes of body sent
    for a in range(first, first + addrs):
        for _ in range(conns):
            try:
                sock, conn = attacker.open(address(a), zero_window)
            except OSError:
                continue
            sids = attacker.conns[sock][1]
            for _ in range(streams):
                sid = conn.get_next_available_stream_id()
                extra = [("content-type", "application/json" if method == "POST" else "application/octet-stream")] if kib else []
                conn.send_headers(sid, attacker.headers(method, path, extra), end_stream=not kib)
                sids.append(sid)
                if kib:
                    sent[(sock, sid)] = 0
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                del attacker.conns[sock]
    # Bodies as the windows allow; then heads until none came for three seconds.
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 3:
        moved = False
        for (sock, sid), n in list(sent.items()):
            if sock not in attacker.conns or n >= len(body):
                continue
            conn = attacker.conns[sock][0]
            try:
                step = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(body) - n)
                if step <= 0:
                    continue
                conn.send_data(sid, body[n:n + step])
                sock.sendall(conn.data_to_send())
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                sent.pop((sock, sid))
                continue
            except OSError:
                attacker.conns.pop(sock, None)
                continue
            sent[(sock, sid)] = n + step
            moved = True
        if attacker.pump(0 if moved else 0.2, zero_window) or moved:
            quiet_since = time.monotonic()
    print("held=%d statuses=%s body_bytes=%d" % (
        sum(n for s, n in attacker.statuses.items() if s != "refused"),
        ",".join("%s:%d" % item for item in sorted(attacker.statuses.items())), sum(sent.values())), flush=True)
    attacker.hold(zero_window)


def h2_post_pair(port, path, declared):
    attacker = Attacker(port)
    sock, conn = attacker.open("127.0.0.1")
    start = b'{"ssid":"Cart 2"}'
    body = start + b" " * (declared - len(start))
    sids = []
    for _ in range(2):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, attacker.headers("POST", path, [("content-type", "application/json"),
                                                              ("content-length", str(declared))]))
        conn.send_data(sid, body[:16384])
        sids.append(sid)
    sock.sendall(conn.data_to_send())
    sent = {sid: 16384 for sid in sids}
    done = {}

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            done.setdefault(event.stream_id, status_of(event))
        elif isinstance(event, h2.events.StreamReset):
            done.setdefault(event.stream_id, "refused" if event.error_code == 7 else "reset")
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)

    sock.settimeout(30)
    while len(done) < 2:
        moved = False
        for sid in sids:
            if sid in done or sent[sid] >= declared:
                continue
            try:
                n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, declared - sent[sid])
                if n > 0:
                    conn.send_data(sid, body[sent[sid]:sent[sid] + n], end_stream=sent[sid] + n == declared)
                    sent[sid] += n
                    moved = True
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                done.setdefault(sid, "closed")
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
        if moved:
            continue
        try:
            data = sock.recv(65536)
        except (OSError, socket.timeout):
            break
        if not data:
            break
        for event in conn.receive_data(data):
            on_event(event)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    statuses = [done.get(sid, "none") for sid in sids]
    accepted = sum(1 for s in statuses if s not in ("503", "refused", "reset", "closed", "none"))
    print("accepted=%d statuses=%s" % (accepted, ",".join(statuses)), flush=True)


def h2_idle(port, first, addrs, conns):
    attacker = Attacker(port)
    for a in range(first, first + addrs):
        for _ in range(conns):
            try:
                sock, conn = attacker.open(address(a))
                conn.ping(b"settled!")
                sock.sendall(conn.data_to_send())
            except OSError:
                pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and attacker.pump(1, False):
        pass
    print("held=%d" % len(attacker.conns), flush=True)
    attacker.hold(False)


def h2_stuck(port, first, addrs, conns, streams, period, path):
    opened = []
    for a in range(first, first + addrs):
        for _ in range(conns):
            try:
                opened.append(stuck_connection(port, path, streams, address(a)))
            except OSError:
                pass
    print("held=%d" % len(opened), flush=True)
    for _ in ask_in_rounds(opened, port, path, streams, period):
        pass


def h2_fetch(port, first, addrs, streams, path):
    attacker = Attacker(port)
    done = {}
    for a in range(first, first + addrs):
        try:
            sock, conn = attacker.open(address(a))
        except OSError:
            continue
        for _ in range(streams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, attacker.headers("GET", path), end_stream=True)
        sock.sendall(conn.data_to_send())
        done[sock] = 0
    received = [0]

    def on_event(sock, conn, event):
        if isinstance(event, h2.events.ResponseReceived):
            status = status_of(event)
            attacker.statuses[status] = attacker.statuses.get(status, 0) + 1
        elif isinstance(event, h2.events.DataReceived):
            received[0] += len(event.data)
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
            if isinstance(event, h2.events.StreamReset):
                attacker.statuses["reset"] = attacker.statuses.get("reset", 0) + 1
            done[sock] += 1

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and any(n < streams for s, n in done.items() if s in attacker.conns):
        attacker.pump(1, False, on_event, [s for s, n in done.items() if n < streams])
    print("fetched statuses=%s bytes=%d" % (",".join("%s:%d" % item for item in sorted(attacker.statuses.items())),
                                            received[0]), flush=True)


def h1_posts(port, first, addrs, per_addr, path, size, content_type):
    socks = []
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (path, content_type, size)).encode()
    body = b"x" * size
    for a in range(first, first + addrs):
        for _ in range(per_addr):
            try:
                s = dial(port, address(a))
                s.settimeout(5)  # a body refused part way is not waited for
                s.sendall(head + body)
                socks.append(s)
            except OSError:
                pass
    print("held=%d" % len(socks), flush=True)
    held_forever()


def main(argv):
    what, port = argv[1], int(argv[2])
    n = [int(x) if x.isdigit() else x for x in argv[3:]]
    if what == "h1-streams":
        h1_streams(port, *n[:4])
    elif what == "h1-bodies":
        h1_bodies(port, *n[:7])
    elif what == "h2-streams":
        h2_streams(port, *n[:7], zero_window=n[7] == 1)
    elif what == "h2-post-pair":
        h2_post_pair(port, n[0], n[1])
    elif what == "h2-idle":
        h2_idle(port, *n[:3])
    elif what == "h2-stuck":
        h2_stuck(port, *n[:6])
    elif what == "h2-fetch":
        h2_fetch(port, *n[:4])
    elif what == "h1-posts":
        h1_posts(port, *n[:6])
    else:
        sys.exit("unknown: " + what)


if __name__ == "__main__":
    main(sys.argv)
