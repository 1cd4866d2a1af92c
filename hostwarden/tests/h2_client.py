#!/usr/bin/python3
"""HTTP/2 (prior knowledge) clients that the hostwarden tests and benchmarks point at the service:
what curl and h2load cannot send (trailers), and the hostile clients (bodies to a route that
refuses them, streams reset as soon as they open). Each prints one result line.

  h2_client.py trailers PORT PATH BODY            -> "<status> <body>"
  h2_client.py refused PORT PATH CONNS STREAMS MIB -> "answered=<n> statuses=<s,...>"
  h2_client.py rapid-reset PORT PATH STREAMS ROUNDS -> "reset=<n> then=<status of GET /api/online>"
  h2_client.py window PORT METHOD PATH MIB         -> "sent=<bytes the windows let through>"
  h2_client.py unfinished PORT PATH CONTENT_TYPE   -> "sent", then "closed" when the service ends it
                                                      (a body that keeps coming slowly, never ending)
  h2_client.py header-list PORT PATH FIELDS        -> "max_header_list=<n> status=<s> then=<status>"
  h2_client.py drop PORT PATH CONNS STREAMS        -> "dropped=<n>"
  h2_client.py hold PORT PATH CONNS STREAMS        -> "held=<answer heads> statuses=<status:count,...>"
                                                      once every stream has a head or ended before it
                                                      ("refused:n" REFUSED_STREAM, "reset:n" another
                                                      reset, "gone:n" its connection closed); windows
                                                      of 0 (the report also comes once no stream
                                                      settled for 3 s); holds the connections on
  h2_client.py reset-window PORT HOLD_PATH POST_PATH -> "sent=<bytes of a new body after 4 reset ones>"
  h2_client.py trickle PORT PATH CONNS STREAMS PERIOD [STEP] -> "held=<answer heads>
                                                      statuses=<status:count,...>", then "ended=all"
                                                      once every answered stream was reset or ended
                                                      (windows of 0, each opened by STEP bytes, one by
                                                      default, every PERIOD seconds)
  h2_client.py bodies PORT PATH CONNS STREAMS KIB END -> "held=<body bytes of unanswered streams>
                                                      statuses=<status:count,...>" once every body went
                                                      or was answered (JSON bodies without a length,
                                                      ended when END is "end"); holds the connections
                                                      on until killed
  h2_client.py queue PORT METHOD PATH CONNS STREAMS KIB -> "sent=<body bytes> statuses=<status:count,...>"
                                                      once the service has every frame: KIB KiB of body
                                                      on each stream, sent as the windows allow and never
                                                      ended; holds the connections on until killed
  h2_client.py declared PORT PATH STREAMS BYTES    -> "statuses=<status,...>": STREAMS POSTs of a JSON body
                                                      of BYTES each on one connection, its length declared
                                                      and its first bytes right behind the head
  h2_client.py goaway PORT PATH STREAMS            -> "open", then "goaway_first=<yes|no|none>
                                                      last=<stream id> answered=<n>" at the end
  h2_client.py hold-open PORT PATH CONNS STREAMS   -> as hold, with the usual windows (answers that
                                                      last, such as event streams, stay open); the
                                                      report waits up to 60 s for a stream to settle
  h2_client.py turns PORT HOLD_PATH PATH STREAMS   -> "refused=<503s> before=<200s> late=<status>":
                                                      one GET of HOLD_PATH from 127.0.0.3, then STREAMS
                                                      GETs of PATH from 127.0.0.2, then one GET of PATH
                                                      from 127.0.0.4; "before" counts the answers of
                                                      127.0.0.2 that came before the late one's
  h2_client.py waiting PORT PATH STREAMS REFUSALS -> "held=<unanswered> statuses=<status:count,...>" once
                                                      REFUSALS streams were answered 503, then
                                                      "reset=<stream id>" for each stream reset before
                                                      its answer; holds the connection on
  h2_client.py unread PORT PATH CONNS              -> "held=<answers open> statuses=<status:count,...>":
                                                      HTTP/1.1 GETs of PATH, a connection each, whose
                                                      answers are never read past their heads
  h2_client.py fetch PORT PATH STREAMS            -> "statuses=<status:count,...> bytes=<n>": STREAMS
                                                      GETs of PATH on one connection, each answer read
                                                      whole (a browser loading its files)
  h2_client.py stuck PORT PATH CONNS STREAMS PERIOD -> "held=<connections>", then "round=<n> open=<m>"
                                                      after each further round: connections with a
                                                      4 KiB receive buffer and wide windows (1 MiB a
                                                      stream, 16 MiB the connection) that never read,
                                                      STREAMS GETs of PATH each, STREAMS more every
                                                      PERIOD seconds (0: none); holds them until killed

  h2_client.py reset-bodies PORT PATH CONNS TOTAL BODY -> "reset=<n> then=<status of GET /api/online>":
                                                      TOTAL POSTs of the JSON BODY over CONNS
                                                      connections, in rounds of 50 a connection, each
                                                      stream reset 10 ms after its body went (a new
                                                      connection every 900 streams)
  h2_client.py keep PORT METHOD PATH STREAMS [BODY] -> "held=<STREAMS>", then "answered=<n>" after each
                                                      answer: STREAMS requests (a JSON BODY each when
                                                      given) kept in flight on one connection, each
                                                      answered one asked again at once, until killed
  h2_client.py junk PORT CONNS SECONDS              -> "sending", then "sent=<bytes> open=<n>": CONNS
                                                      connections that send 16 KiB frames of a type
                                                      nobody knows as fast as they are read, SECONDS
  h2_client.py refill PORT PATH STREAMS SECONDS [CONNS [QUIET]] -> "connections=<n> opened=<n> refused=<n>
                                                      reset=<n> goaway=<error:count,...> closed=<n>
                                                      refused_each=<n,...>" (refused: REFUSED_STREAM,
                                                      reset: another code, a stream that gave way;
                                                      refused_each: by connection): STREAMS GETs
                                                      of PATH kept in flight on one connection, each
                                                      refused one (REFUSED_STREAM) asked again at once,
                                                      for at most SECONDS; a connection ends with the
                                                      service's GOAWAY ("closed" counts those the
                                                      service then closed within 10 s), or once none
                                                      was refused for QUIET s (5; all it asks is taken); a
                                                      new connection takes the place of one that
                                                      ended, up to CONNS (1) until SECONDS; with
                                                      H2_GO_ON set, a connection told to go goes on
                                                      sending heads until the service closes it
  h2_client.py reset-gets PORT PATH TOTAL [CONNS]  -> "reset=<n> then=<status of GET /api/online>": TOTAL
                                                      GETs of PATH over CONNS connections (1) side by
                                                      side, each stream reset as soon as sent, a new
                                                      connection every 900 streams

The client's connections come from the address in H2_FROM when it is set (loopback has many); with
H2_PAD set, every request carries a field of that many bytes.
"""
import os
import select
import socket
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hpack
import hpack.huffman


def _huffman_encode(self, data):
    """hpack's Huffman coding, the same bytes in time linear in the input. hpack's own builds one
    integer shifted once per byte: quadratic, 32 ms of CPU for an H2_PAD field of 16,000 bytes, which
    (too big for the dynamic table) is coded again on every request: thousands of requests made the
    client most of a test's CPU time."""
    if not data:
        return b""
    words = self.__dict__.get("_bit_words")
    if words is None:
        words = self._bit_words = [format(code, "0%db" % length) for code, length in
                                   zip(self.huffman_code_list, self.huffman_code_list_lengths)]
    bits = "".join([words[byte] for byte in data])
    bits += "1" * (-len(bits) % 8)  # padded with ones to an octet
    return int(bits, 2).to_bytes(len(bits) // 8, "big")


hpack.huffman.HuffmanEncoder.encode = _huffman_encode


def dial(port, source=None):
    source = source or os.environ.get("H2_FROM")
    return socket.create_connection(("127.0.0.1", port), timeout=60,
                                    source_address=(source, 0) if source else None)


def start_session(sock, zero_window=False):
    """The client's side of an HTTP/2 connection on SOCK, its preface sent. With ZERO_WINDOW the
    streams' windows start at 0: no answer's DATA comes until the client opens one (the attack
    benchmarks use it too)."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    if zero_window:
        conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return conn


def connect(port):
    sock = dial(port)
    return sock, start_session(sock)


def headers(method, path, port, extra=()):
    # H2_PAD: a field of that many bytes on every request (a client whose heads are as big as allowed).
    pad = int(os.environ.get("H2_PAD", "0"))
    return [(":method", method), (":path", path), (":scheme", "http"),
            (":authority", "127.0.0.1:%d" % port)] + list(extra) + ([("x-pad", "p" * pad)] if pad else [])


def pump(sock, conn, on_event):
    """Reads one batch of frames; False once the connection is gone."""
    try:
        data = sock.recv(65536)
    except OSError:
        return False
    if not data:
        return False
    try:
        events = conn.receive_data(data)
    except h2.exceptions.ProtocolError:
        # Not HTTP/2: a connection the service refused before it read the preface is answered in
        # HTTP/1.1 (503) and closed.
        return False
    for event in events:
        on_event(event)
    out = conn.data_to_send()
    if out:
        try:
            sock.sendall(out)
        except OSError:  # closed by the service while we answered it
            return False
    return True


def go_on_after_goaway(conn, event):
    """The streams up to the last one a GOAWAY names go on (they are still answered, and their bodies
    may still be sent); the h2 library would take the connection for closed."""
    if isinstance(event, h2.events.ConnectionTerminated):
        conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN


def get(sock, conn, port, path):
    """One GET on an open connection: its status, after refusals (REFUSED_STREAM) tried again."""
    for _ in range(50):
        status = get_once(sock, conn, port, path)
        if status != "refused":
            return status
        time.sleep(0.02)
    return status


def get_once(sock, conn, port, path):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers("GET", path, port), end_stream=True)
    sock.sendall(conn.data_to_send())
    result = {}

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
            result["status"] = dict(event.headers).get(b":status", b"?").decode()
        if isinstance(event, h2.events.StreamReset) and event.stream_id == sid and event.error_code == 7:
            result["status"] = "refused"
        if isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == sid:
            result["done"] = True

    while "done" not in result:
        if not pump(sock, conn, on_event):
            break
    return result.get("status", "none")


def trailers(port, path, body):
    sock, conn = connect(port)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers("POST", path, port, [("content-type", "application/json")]))
    conn.send_data(sid, body.encode())
    # The request ends with a HEADERS frame (trailers) that carries END_STREAM.
    conn.send_headers(sid, [("x-checksum", "none")], end_stream=True)
    sock.sendall(conn.data_to_send())
    status, chunks, done = "none", [], False

    def on_event(event):
        nonlocal status, done
        if isinstance(event, h2.events.ResponseReceived):
            status = dict(event.headers).get(b":status", b"?").decode()
        elif isinstance(event, h2.events.DataReceived):
            chunks.append(event.data)
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
            done = True

    while not done and pump(sock, conn, on_event):
        pass
    print(status, b"".join(chunks).decode(errors="replace"))


def refused_connection(port, path, streams, total, results, lock):
    sock, conn = connect(port)
    remaining = {}
    open_streams = set()
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        # No JSON content type: the route refuses before it reads anything.
        conn.send_headers(sid, headers("POST", path, port, [("content-type", "text/plain"),
                                                             ("content-length", str(total))]))
        remaining[sid] = total
        open_streams.add(sid)
    sock.sendall(conn.data_to_send())
    piece = b"x" * 16384

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            with lock:
                results.append(dict(event.headers).get(b":status", b"?").decode())
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            open_streams.discard(event.stream_id)
            remaining.pop(event.stream_id, None)
        elif isinstance(event, h2.events.StreamEnded):
            open_streams.discard(event.stream_id)

    # Send every body in full, as fast as the windows allow.
    while remaining:
        sent = False
        for sid in list(remaining):
            try:
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            except h2.exceptions.StreamClosedError:
                remaining.pop(sid, None)
                continue
            n = min(window, remaining[sid], len(piece))
            if n <= 0:
                continue
            try:
                conn.send_data(sid, piece[:n], end_stream=(n == remaining[sid]))
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                remaining.pop(sid, None)
                continue
            remaining[sid] -= n
            if remaining[sid] == 0:
                remaining.pop(sid)
            sent = True
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
        if not sent and not pump(sock, conn, on_event):
            break
    sock.settimeout(10)
    while open_streams and pump(sock, conn, on_event):
        pass
    sock.close()


def refused(port, path, conns, streams, mib):
    results, lock = [], threading.Lock()
    threads = [threading.Thread(target=refused_connection, args=(port, path, streams, mib << 20, results, lock))
               for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("answered=%d statuses=%s" % (len(results), ",".join(sorted(set(results)))))


def rapid_reset(port, path, streams, rounds):
    sock, conn = connect(port)
    reset = 0
    for _ in range(rounds):
        for _ in range(streams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers("GET", path, port), end_stream=True)
            conn.reset_stream(sid, error_code=8)  # CANCEL
            reset += 1
        sock.sendall(conn.data_to_send())
    status = get(sock, conn, port, "/api/online")
    print("reset=%d then=%s" % (reset, status))


def reset_bodies_on(port, path, total, body, counts, index):
    data = body.encode()
    sent = 0
    while sent < total:
        sent += reset_bodies_on_connection(port, path, min(PER_CONNECTION, total - sent), data)
        counts[index] = sent
    if index == 0:
        counts.append(get_on_new_connection(port, "/api/online"))


# Streams reset on one connection before the next is opened: nghttp2 ends a connection whose client
# resets more than about a thousand streams in a burst.
PER_CONNECTION = 900


def get_on_new_connection(port, path):
    sock, conn = connect(port)
    status = get(sock, conn, port, path)
    sock.close()
    return status


def reset_bodies_on_connection(port, path, total, data):
    """TOTAL POSTs of DATA on a new connection, in rounds of 50, each stream reset 10 ms after its
    body; the streams sent before the connection failed."""
    sock, conn = connect(port)
    sock.settimeout(None)
    sent = 0
    while sent < total:
        batch = []
        for _ in range(min(50, total - sent)):
            # The connection's window comes back as the service reads: wait for it (30 s at most).
            deadline = time.monotonic() + 30
            while conn.outbound_flow_control_window < len(data) and time.monotonic() < deadline:
                readable, _, _ = select.select([sock], [], [], 0.1)
                if readable and not pump(sock, conn, lambda event: None):
                    sock.close()
                    return sent
            if conn.outbound_flow_control_window < len(data):
                sock.close()
                return sent
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers("POST", path, port, [("content-type", "application/json"),
                                                               ("content-length", str(len(data)))]))
            conn.send_data(sid, data, end_stream=True)
            batch.append(sid)
        sock.sendall(conn.data_to_send())
        until = time.monotonic() + 0.01
        while time.monotonic() < until:
            readable, _, _ = select.select([sock], [], [], max(0.0, until - time.monotonic()))
            if readable and not pump(sock, conn, lambda event: None):
                break
        for sid in batch:
            try:
                conn.reset_stream(sid, error_code=8)  # CANCEL
            except h2.exceptions.StreamClosedError:
                pass  # answered already
        sock.sendall(conn.data_to_send())
        sent += len(batch)
    settle(sock, conn)
    sock.close()
    return sent


def reset_gets_on(port, path, total, counts, index):
    reset = 0
    while reset < total:
        sock, conn = connect(port)
        on_this = 0
        while on_this < PER_CONNECTION and reset < total:
            for _ in range(min(100, PER_CONNECTION - on_this, total - reset)):
                sid = conn.get_next_available_stream_id()
                conn.send_headers(sid, headers("GET", path, port), end_stream=True)
                conn.reset_stream(sid, error_code=8)  # CANCEL
                on_this += 1
                reset += 1
            sock.sendall(conn.data_to_send())
        settle(sock, conn)
        sock.close()
        counts[index] = reset


def reset_gets(port, path, total, conns=1):
    """TOTAL GETs of PATH over CONNS connections side by side, each stream reset as soon as it is
    sent, in rounds of 100, a new connection every PER_CONNECTION streams; then GET /api/online on a
    new connection."""
    counts = [0] * conns
    threads = [threading.Thread(target=reset_gets_on, args=(port, path, total // conns, counts, i))
               for i in range(conns)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("reset=%d then=%s" % (sum(counts), get_on_new_connection(port, "/api/online")), flush=True)


def reset_bodies(port, path, conns, total, body):
    counts = [0] * conns
    threads = [threading.Thread(target=reset_bodies_on, args=(port, path, total // conns, body, counts, i))
               for i in range(conns)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    then = counts[conns] if len(counts) > conns else "none"
    print("reset=%d then=%s" % (sum(counts[:conns]), then), flush=True)


def send_body(sock, conn, sid, total, fill, timeout):
    """Sends TOTAL bytes of FILL on stream SID as the flow-control windows allow, the last frame ending
    the stream; stops when the stream ends or is reset, or when the windows stay shut for TIMEOUT
    seconds. Returns how many bytes went."""
    sent, ended = 0, False
    piece = fill * 16384

    def on_event(event):
        nonlocal ended
        if isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == sid:
            ended = True

    sock.settimeout(timeout)
    while sent < total and not ended:
        n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, total - sent, len(piece))
        if n > 0:
            conn.send_data(sid, piece[:n], end_stream=(sent + n == total))
            sent += n
            sock.sendall(conn.data_to_send())
            continue
        try:
            if not pump(sock, conn, on_event):
                break
        except socket.timeout:
            break
    return sent


def window(port, method, path, mib):
    """Sends a body of MIB MiB as the windows allow; stops when they stay shut for five seconds (a
    loaded machine can take a second or more to give a window back)."""
    sock, conn = connect(port)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers(method, path, port, [("content-type", "application/octet-stream")]))
    sock.sendall(conn.data_to_send())
    print("sent=%d" % send_body(sock, conn, sid, mib << 20, b"w", 5))


def settle(sock, conn, on_event=lambda event: None):
    """Sends a PING and reads until its ACK: the service has processed every frame sent before."""
    conn.ping(b"settled!")
    try:
        sock.sendall(conn.data_to_send())
    except OSError:  # the service has closed the connection
        return False
    acked = []

    def watch(event):
        if isinstance(event, h2.events.PingAckReceived):
            acked.append(True)
        on_event(event)

    while not acked and pump(sock, conn, watch):
        pass
    return bool(acked)


def unfinished(port, path, content_type):
    """A body that keeps coming but never ends (a slow upload): 16 KiB every 2 s, as the windows
    allow, for as long as the connection stays open."""
    sock, conn = connect(port)
    sock.settimeout(None)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers("POST", path, port, [("content-type", content_type),
                                                        ("content-length", "100000000")]))
    conn.send_data(sid, b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u\"\r\n\r\n")
    sock.sendall(conn.data_to_send())
    settle(sock, conn)
    print("sent", flush=True)
    piece = b"u" * 16384

    def on_event(event):
        go_on_after_goaway(conn, event)

    while True:
        ready, _, _ = select.select([sock], [], [], 2)
        if ready:
            try:
                if not pump(sock, conn, on_event):
                    break
            except h2.exceptions.ProtocolError:
                break
            continue
        try:
            n = min(conn.local_flow_control_window(sid), len(piece))
            if n > 0:
                conn.send_data(sid, piece[:n])
                sock.sendall(conn.data_to_send())
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, OSError):
            break
    print("closed", flush=True)


def header_list(port, path, fields):
    """One request whose header list decodes to FIELDS x 4 KB from a few bytes: the encoder puts the
    field in the dynamic table once and then refers to it with one-byte indices."""
    sock, conn = connect(port)
    settings = {}

    def on_settings(event):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            for key, change in event.changed_settings.items():
                settings[int(key)] = change.new_value

    settle(sock, conn, on_settings)
    sid = conn.get_next_available_stream_id()
    bomb = [("x-bomb", "b" * 4000)] * fields
    conn.send_headers(sid, headers("GET", path, port, bomb), end_stream=True)
    sock.sendall(conn.data_to_send())
    result = {}

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
            result["status"] = dict(event.headers).get(b":status", b"?").decode()
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
            result.setdefault("status", "reset")
            result["done"] = True
        elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
            result["done"] = True

    while "done" not in result and pump(sock, conn, on_event):
        pass
    then = get(sock, conn, port, "/api/online")
    print("max_header_list=%s status=%s then=%s" % (settings.get(6, "none"), result.get("status", "none"), then))


def open_streams(port, path, streams, zero_window=False, source=None):
    """A connection with STREAMS GETs of PATH (not yet settled)."""
    sock = dial(port, source)
    conn = start_session(sock, zero_window)
    for _ in range(streams):
        conn.send_headers(conn.get_next_available_stream_id(), headers("GET", path, port), end_stream=True)
    try:
        sock.sendall(conn.data_to_send())
    except OSError:
        pass  # closed by the service meanwhile: its streams are counted as gone when it is settled
    return sock, conn


def drop(port, path, conns, streams):
    """CONNS connections x STREAMS requests, each connection closed once the service has them all."""
    opened = [open_streams(port, path, streams) for _ in range(conns)]
    for sock, conn in opened:
        settle(sock, conn)
    for sock, _ in opened:
        sock.close()
    print("dropped=%d" % (conns * streams), flush=True)


def hold(port, path, conns, streams, zero_window=True, quiet=3):
    """CONNS connections x STREAMS GETs that never let an answer's DATA through (windows of 0). Prints
    once every stream has its answer's head, was refused or reset before it, or lost its connection,
    or once none of that happened for QUIET seconds (streams that wait for a file another holds);
    then holds the connections until killed, reading nothing more."""
    opened = [open_streams(port, path, streams, zero_window=zero_window) for _ in range(conns)]
    statuses = {}
    settled = set()  # (connection, stream id) with a head, refused, reset or gone

    def count(key, what):
        if key not in settled:
            settled.add(key)
            statuses[what] = statuses.get(what, 0) + 1

    def on_event_of(index):
        def on_event(event):
            if isinstance(event, h2.events.ResponseReceived):
                count((index, event.stream_id), status_of(event))
            elif isinstance(event, h2.events.StreamReset):
                # Refused (REFUSED_STREAM, it may be tried again), or reset once taken: a stream of the
                # address holding the most gives way to a newcomer, its head sent or not.
                count((index, event.stream_id), "refused" if event.error_code == 7 else "reset")
        return on_event

    handlers = [on_event_of(i) for i in range(conns)]

    def gone(i):
        for sid in range(1, 2 * streams, 2):
            count((i, sid), "gone")

    # A connection the service closed meanwhile (the address holding the most gave way, or a busy
    # machine kept this client from its preface too long) has lost its streams.
    by_socket = {}
    for i, (sock, conn) in enumerate(opened):
        if settle(sock, conn, handlers[i]):
            by_socket[sock] = i
        else:
            gone(i)
    # Answers that last (event streams) keep every connection busy with their keep-alives: only a
    # stream settled counts as progress.
    quiet_since = time.monotonic()
    while len(settled) < conns * streams and by_socket and time.monotonic() - quiet_since < quiet:
        before = len(settled)
        ready, _, _ = select.select(list(by_socket), [], [], 1)
        for sock in ready:
            i = by_socket[sock]
            if not pump(sock, opened[i][1], handlers[i]):
                del by_socket[sock]
                gone(i)
        if len(settled) > before:
            quiet_since = time.monotonic()
    heads = sum(n for what, n in statuses.items() if what not in ("refused", "reset", "gone"))
    print("held=%d statuses=%s" % (heads, ",".join("%s:%d" % item for item in sorted(statuses.items()))), flush=True)
    while True:
        time.sleep(60)


def unread(port, path, conns):
    """CONNS HTTP/1.1 GETs of PATH (an event stream), each on a connection of its own: reads each
    answer's head, prints what it holds, then never reads again and holds the connections until
    killed."""
    statuses = {}
    held = []
    for _ in range(conns):
        try:
            sock = dial(port)
            sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 16384:
                got = sock.recv(1)
                if not got:
                    break
                head += got
            status = head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed"
        except OSError:
            status = "failed"
        statuses[status] = statuses.get(status, 0) + 1
        if status == "200":
            held.append(sock)
    print("held=%d statuses=%s" % (len(held), ",".join("%s:%d" % item for item in sorted(statuses.items()))),
          flush=True)
    while True:
        time.sleep(60)


def fetch(port, path, streams):
    sock, conn = connect(port)
    sids = []
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers("GET", path, port), end_stream=True)
        sids.append(sid)
    sock.sendall(conn.data_to_send())
    statuses, done = {}, set()
    received = [0]

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            status = status_of(event)
            statuses[status] = statuses.get(status, 0) + 1
        elif isinstance(event, h2.events.DataReceived):
            received[0] += len(event.data)
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            done.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            statuses.setdefault("reset", 0)
            statuses["reset"] += 1
            done.add(event.stream_id)

    while len(done) < streams and pump(sock, conn, on_event):
        pass
    print("statuses=%s bytes=%d" % (",".join("%s:%d" % item for item in sorted(statuses.items())), received[0]),
          flush=True)


def stuck_connection(port, path, streams, source=None):
    """A connection that asks STREAMS GETs of PATH with wide windows and then never reads: its small
    receive buffer fills at once, and the service's writes to it stop."""
    source = source or os.environ.get("H2_FROM")
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before the handshake, so that the window the client's TCP offers stays small.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if source:
        sock.bind((source, 0))
    sock.settimeout(60)
    sock.connect(("127.0.0.1", port))
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.local_settings = h2.settings.Settings(client=True, initial_values={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
    conn.initiate_connection()
    conn.increment_flow_control_window((16 << 20) - 65535)
    ask_more(sock, conn, port, path, streams)
    return sock, conn


def ask_more(sock, conn, port, path, streams):
    for _ in range(streams):
        conn.send_headers(conn.get_next_available_stream_id(), headers("GET", path, port), end_stream=True)
    sock.sendall(conn.data_to_send())


def ask_in_rounds(opened, port, path, streams, period):
    """Every PERIOD seconds (never when 0) STREAMS more GETs of PATH on each stuck connection still
    open, for ever. A connection the service closed is noticed when the next GETs cannot be sent.
    Yields the number of each round and the connections still open."""
    rounds = 1
    while True:
        time.sleep(period if period > 0 else 60)
        if period <= 0:
            continue
        still = []
        for sock, conn in opened:
            try:
                ask_more(sock, conn, port, path, streams)
                still.append((sock, conn))
            except OSError:
                sock.close()
        opened[:] = still
        rounds += 1
        yield rounds, len(opened)


def stuck(port, path, conns, streams, period):
    """CONNS stuck connections (stuck_connection), STREAMS more GETs on each still open every PERIOD
    seconds."""
    opened = []
    for _ in range(conns):
        try:
            opened.append(stuck_connection(port, path, streams))
        except OSError:
            pass
    print("held=%d" % len(opened), flush=True)
    for rounds, still in ask_in_rounds(opened, port, path, streams, period):
        print("round=%d open=%d" % (rounds, still), flush=True)


def status_of(event):
    return dict(event.headers).get(b":status", b"?").decode()


def turns(port, hold_path, path, streams):
    """A client that fills the command queue, and one that comes after it: how many of the first
    one's commands are answered before the late one's."""
    holder = open_streams(port, hold_path, 1, source="127.0.0.3")
    settle(*holder)
    time.sleep(0.5)  # the holder's handler takes its place in the queue
    counts = {"200": 0, "503": 0}

    def on_flood(event):
        if isinstance(event, h2.events.ResponseReceived):
            status = status_of(event)
            counts[status] = counts.get(status, 0) + 1

    flood = open_streams(port, path, streams, source="127.0.0.2")
    settle(*flood, on_flood)
    late = open_streams(port, path, 1, source="127.0.0.4")
    result = {}

    def on_late(event):
        if isinstance(event, h2.events.ResponseReceived):
            result["status"] = status_of(event)
            result["before"] = counts["200"]

    watched = {flood[0]: (flood[1], on_flood), late[0]: (late[1], on_late), holder[0]: (holder[1], lambda e: None)}
    while "status" not in result and watched:
        ready, _, _ = select.select(list(watched), [], [], 60)
        if not ready:
            break
        for sock in ready:
            conn, on_event = watched[sock]
            if not pump(sock, conn, on_event):
                del watched[sock]
    print("refused=%d before=%s late=%s" % (counts["503"], result.get("before", "none"), result.get("status", "none")),
          flush=True)


def waiting(port, path, streams, refusals):
    """STREAMS GETs of PATH on one connection, whose answers wait (for commands that do not end): once
    REFUSALS of them were answered (503 past the address's share: the others hold what the share
    allows), prints what the rest hold; then reads on, and prints "reset=<stream id>" for each stream
    reset before its answer."""
    sock, conn = open_streams(port, path, streams)
    sock.settimeout(None)
    statuses = {}
    answered = set()
    reported = [False]

    def report():
        if not reported[0] and statuses.get("503", 0) >= refusals:
            reported[0] = True
            print("held=%d statuses=%s" % (streams - len(answered),
                                           ",".join("%s:%d" % item for item in sorted(statuses.items()))), flush=True)

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            answered.add(event.stream_id)
            status = status_of(event)
            statuses[status] = statuses.get(status, 0) + 1
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamReset) and event.stream_id not in answered:
            answered.add(event.stream_id)
            print("reset=%d" % event.stream_id, flush=True)
        report()

    settle(sock, conn, on_event)
    report()
    while pump(sock, conn, on_event):
        pass
    while True:
        time.sleep(60)


def reset_window(port, hold_path, post_path):
    """Four streams fill the connection's window with bodies their handler never reads, then are
    reset; a new body on the same connection must still get through."""
    sock, conn = connect(port)
    settle(sock, conn)
    held = []
    for _ in range(4):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers("GET", hold_path, port, [("content-type", "application/octet-stream")]))
        held.append(sid)
    sock.sendall(conn.data_to_send())
    piece = b"h" * 16384
    for sid in held:
        while conn.local_flow_control_window(sid) > 0:
            n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(piece))
            conn.send_data(sid, piece[:n])
        sock.sendall(conn.data_to_send())
    settle(sock, conn)
    for sid in held:
        conn.reset_stream(sid, error_code=8)  # CANCEL
    sock.sendall(conn.data_to_send())
    settle(sock, conn)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, headers("POST", post_path, port, [("content-type", "application/json")]))
    sock.sendall(conn.data_to_send())
    print("sent=%d" % send_body(sock, conn, sid, 256 << 10, b"h", 2))


def trickle(port, path, conns, streams, period, step=1):
    """As hold, but each stream's window is opened by STEP bytes (one by default) every PERIOD
    seconds: a byte now and then is never enough for an answer's minimum rate; a step past it takes
    the answer slowly enough to hold its file for minutes."""
    opened = [open_streams(port, path, streams, zero_window=True) for _ in range(conns)]
    answered, ended = set(), set()
    statuses = {}

    def on_event_of(index):
        def on_event(event):
            key = (index, getattr(event, "stream_id", 0))
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(b":status", b"?").decode()
                statuses[status] = statuses.get(status, 0) + 1
                if status == "200":
                    answered.add(key)
            elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)):
                ended.add(key)
        return on_event

    handlers = [on_event_of(i) for i in range(conns)]
    for i, (sock, conn) in enumerate(opened):
        settle(sock, conn, handlers[i])
    by_socket = {sock: (i, conn) for i, (sock, conn) in enumerate(opened)}
    # Every stream gets a head (its file, or 503); the bound only keeps a stuck run from hanging.
    while sum(statuses.values()) < conns * streams:
        ready, _, _ = select.select(list(by_socket), [], [], 30)
        if not ready:
            break
        for sock in ready:
            i, conn = by_socket[sock]
            if not pump(sock, conn, handlers[i]):
                del by_socket[sock]
    print("held=%d statuses=%s" % (len(answered), ",".join("%s:%d" % item for item in sorted(statuses.items()))),
          flush=True)
    next_byte = time.monotonic() + period
    reported = False
    while by_socket:
        if not reported and answered and answered <= ended:
            print("ended=all", flush=True)
            reported = True
        ready, _, _ = select.select(list(by_socket), [], [], max(0.0, next_byte - time.monotonic()))
        for sock in ready:
            i, conn = by_socket[sock]
            if not pump(sock, conn, handlers[i]):
                del by_socket[sock]
        if time.monotonic() < next_byte:
            continue
        next_byte = time.monotonic() + period
        for sock in list(by_socket):
            i, conn = by_socket[sock]
            opened_here = 0
            for (index, sid) in answered - ended:
                if index != i:
                    continue
                try:
                    conn.increment_flow_control_window(step, stream_id=sid)
                    opened_here += 1
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                    ended.add((index, sid))
            if step > 1 and opened_here:
                conn.increment_flow_control_window(step * opened_here)
            try:
                sock.sendall(conn.data_to_send())
            except OSError:
                del by_socket[sock]
    while True:
        time.sleep(60)


def bodies(port, path, conns, streams, kib, end):
    """CONNS connections x STREAMS POSTs of a JSON body of KIB KiB each, without a length, sent as
    the windows allow (a stream answered is sent no more). Prints what the unanswered streams sent
    once every body went or was answered (with END: once every stream was answered), or once the
    windows have stayed shut for 30 s; then holds the connections."""
    body = (b"[" + b"0," * (kib * 512))[:kib * 1024 - 1] + b"0"
    if end:
        body = body[:-2] + b"]"
    opened = []
    for _ in range(conns):
        sock, conn = connect(port)
        sids = []
        for _ in range(streams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers("POST", path, port, [("content-type", "application/json")]))
            sids.append(sid)
        sock.sendall(conn.data_to_send())
        opened.append((sock, conn, {sid: 0 for sid in sids}))
    statuses = {}
    answered = set()

    def on_event_of(index):
        def on_event(event):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(b":status", b"?").decode()
                statuses[status] = statuses.get(status, 0) + 1
                answered.add((index, event.stream_id))
            elif isinstance(event, h2.events.DataReceived):
                opened[index][1].acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                answered.add((index, event.stream_id))
        return on_event

    handlers = [on_event_of(i) for i in range(conns)]
    quiet_since = time.monotonic()
    # Every stream ends sent whole or answered; the quiet bound only keeps a stuck run from hanging
    # (a loaded machine can take seconds to open a window).
    while time.monotonic() - quiet_since < 30:
        moved = send_as_windows_allow(opened, body, answered, end)
        if moved:
            quiet_since = time.monotonic()
        ready, _, _ = select.select([sock for sock, _, _ in opened], [], [], 0 if moved else 0.2)
        for sock in ready:
            i = [s for s, _, _ in opened].index(sock)
            if pump(sock, opened[i][1], handlers[i]):
                quiet_since = time.monotonic()
        if all(sent[sid] >= len(body) or (i, sid) in answered
               for i, (_, _, sent) in enumerate(opened) for sid in sent) and \
                (not end or sum(statuses.values()) >= conns * streams):
            break
    held = sum(n for i, (_, _, sent) in enumerate(opened) for sid, n in sent.items() if (i, sid) not in answered)
    print("held=%d statuses=%s" % (held, ",".join("%s:%d" % item for item in sorted(statuses.items()))), flush=True)
    read_until_killed(opened, handlers)


def read_until_killed(opened, handlers):
    """Holds the connections of OPENED [(sock, conn, ...)] on, reading what comes (HANDLERS[i] sees the
    events of connection i) until killed; a connection the service closed is left alone."""
    by_socket = {entry[0]: i for i, entry in enumerate(opened)}
    while True:
        if not by_socket:
            time.sleep(60)
            continue
        ready, _, _ = select.select(list(by_socket), [], [], 10)
        for sock in ready:
            i = by_socket[sock]
            if not pump(sock, opened[i][1], handlers[i]):
                del by_socket[sock]


def send_as_windows_allow(opened, body, done, end):
    """One pass over every stream of every (sock, conn, {sid: sent}) not in DONE: sends what its
    window allows of BODY (END ends the stream with its last byte; a stream found closed joins DONE).
    True when a byte went."""
    moved = False
    for i, (sock, conn, sent) in enumerate(opened):
        for sid in sent:
            if (i, sid) in done or sent[sid] >= len(body):
                continue
            try:
                n = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(body) - sent[sid])
                if n <= 0:
                    continue
                conn.send_data(sid, body[sent[sid]:sent[sid] + n], end_stream=end and sent[sid] + n == len(body))
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                done.add((i, sid))
                continue
            sent[sid] += n
            moved = True
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    return moved


def send_bodies(opened, total, on_event_of, end):
    """Sends TOTAL bytes on every stream of every (sock, conn, {sid: sent}) as the windows allow (a
    stream reset is sent no more; an answer's end does not end the request's body), until all went
    or the windows stayed shut for 30 s."""
    body = b"q" * total if isinstance(total, int) else total
    size = len(body)
    closed = set()

    def handler(index):
        inner = on_event_of(index)

        def on_event(event):
            if isinstance(event, h2.events.StreamReset):
                closed.add((index, event.stream_id))
            inner(event)
        return on_event

    handlers = [handler(i) for i in range(len(opened))]
    by_socket = {sock: i for i, (sock, _, _) in enumerate(opened)}
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 30:
        moved = send_as_windows_allow(opened, body, closed, end)
        if moved:
            quiet_since = time.monotonic()
        if all(sent[sid] >= size or (i, sid) in closed for i, (_, _, sent) in enumerate(opened) for sid in sent):
            break
        ready, _, _ = select.select(list(by_socket), [], [], 0 if moved else 0.2)
        for sock in ready:
            if not pump(sock, opened[by_socket[sock]][1], handlers[by_socket[sock]]):
                del by_socket[sock]
    for i, (sock, conn, _) in enumerate(opened):
        settle(sock, conn, handlers[i])
    return handlers


def queue(port, method, path, conns, streams, kib):
    """Bodies that nobody may read: CONNS connections x STREAMS requests, each with KIB KiB of body
    that never ends. Prints once the service has every frame, then holds the connections."""
    opened = []
    for _ in range(conns):
        sock, conn = connect(port)
        sids = []
        for _ in range(streams):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers(method, path, port, [("content-type", "application/octet-stream")]))
            sids.append(sid)
        sock.sendall(conn.data_to_send())
        opened.append((sock, conn, {sid: 0 for sid in sids}))
    statuses = {}

    def on_event_of(index):
        def on_event(event):
            if isinstance(event, h2.events.ResponseReceived):
                status = status_of(event)
                statuses[status] = statuses.get(status, 0) + 1
            elif isinstance(event, h2.events.DataReceived):
                opened[index][1].acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        return on_event

    handlers = send_bodies(opened, kib << 10, on_event_of, False)
    sent = sum(n for _, _, counts in opened for n in counts.values())
    print("sent=%d statuses=%s" % (sent, ",".join("%s:%d" % item for item in sorted(statuses.items()))), flush=True)
    read_until_killed(opened, handlers)


def declared(port, path, streams, size):
    """STREAMS POSTs of a JSON body of SIZE bytes on one connection, each declaring its length, with
    the first bytes in the same write as the heads (as curl and browsers send them)."""
    prefix = b'{"ssid":"","padding":"'
    body = prefix + b"p" * (size - len(prefix) - 2) + b'"}'
    sock, conn = connect(port)
    settle(sock, conn)
    sent = {}
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers("POST", path, port, [("content-type", "application/json"),
                                                            ("content-length", str(size))]))
        first = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
        conn.send_data(sid, body[:first])
        sent[sid] = first
    sock.sendall(conn.data_to_send())
    statuses = {}

    def on_event_of(index):
        def on_event(event):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = status_of(event)
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        return on_event

    send_bodies([(sock, conn, sent)], body, on_event_of, True)
    while len(statuses) < streams and pump(sock, conn, on_event_of(0)):
        pass
    print("statuses=%s" % ",".join(sorted(statuses.values())), flush=True)


def goaway(port, path, streams):
    """STREAMS GETs on one connection; once the service has them, reads until the connection ends and
    tells whether GOAWAY came before the first answer, the last stream it names, and the answers."""
    sock, conn = open_streams(port, path, streams)
    sock.settimeout(None)
    order = []

    def on_event(event):
        if isinstance(event, h2.events.ConnectionTerminated):
            order.append(("goaway", event.last_stream_id))
            go_on_after_goaway(conn, event)
        elif isinstance(event, h2.events.ResponseReceived):
            order.append(("answer", dict(event.headers).get(b":status", b"?").decode()))
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)

    settle(sock, conn, on_event)
    print("open", flush=True)
    while True:
        try:
            if not pump(sock, conn, on_event):
                break
        except h2.exceptions.ProtocolError:
            break
    kinds = [kind for kind, _ in order]
    first = "none" if "goaway" not in kinds else ("yes" if kinds.index("goaway") == 0 else "no")
    last = next((value for kind, value in order if kind == "goaway"), "none")
    answered = sum(1 for kind, value in order if kind == "answer" and value == "200")
    print("goaway_first=%s last=%s answered=%d" % (first, last, answered), flush=True)


def keep(port, method, path, streams, body):
    """STREAMS requests in flight on one connection, each answered one asked again at once; "held=<n>"
    once the first are sent, then "answered=<n>" after each answer."""
    sock, conn = connect(port)
    data = body.encode()
    extra = [("content-type", "application/json")] if method == "POST" else []
    answered = [0]

    def ask():
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers(method, path, port, extra), end_stream=not data)
        if data:
            conn.send_data(sid, data, end_stream=True)

    def on_event(event):
        if isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
            answered[0] += 1
            print("answered=%d" % answered[0], flush=True)
            ask()

    for _ in range(streams):
        ask()
    sock.sendall(conn.data_to_send())
    print("held=%d" % streams, flush=True)
    sock.settimeout(None)
    while pump(sock, conn, on_event):
        pass


def refill_connection(port, path, streams, deadline, counts, quiet):
    """One connection of refill: the GOAWAY's error code (None when none came), and whether the
    service closed the connection (within 10 s of the GOAWAY). With QUIET, it also ends once no
    stream was refused for QUIET seconds. Frames are written and read here rather than through the
    h2 library, which spends milliseconds on each big head: the head's block is coded once (its
    fields never indexed, so that every request carries the same bytes) and sent again and again."""
    try:
        sock = dial(port)
    except OSError:
        return None, True
    sock.setblocking(False)

    def frame(kind, flags, sid, payload=b""):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload

    block = hpack.Encoder().encode([hpack.NeverIndexedHeaderTuple(n, v) for n, v in headers("GET", path, port)])
    out = bytearray(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    out += frame(4, 0, 0)  # SETTINGS, the defaults
    got = bytearray()
    in_flight = set()
    next_id = [1]
    said = []
    last_refusal = time.monotonic()
    closed = False

    def on_frame(kind, flags, sid, payload):
        nonlocal last_refusal
        if kind == 0:  # DATA: the windows open again at once
            if payload:
                out.extend(frame(8, 0, 0, struct.pack(">I", len(payload))))
            if flags & 1:
                in_flight.discard(sid)
            elif payload:
                out.extend(frame(8, 0, sid, struct.pack(">I", len(payload))))
        elif kind == 1 and flags & 1:  # the answer's head, and its end
            in_flight.discard(sid)
        elif kind == 3:  # RST_STREAM
            in_flight.discard(sid)
            if struct.unpack(">I", payload[:4])[0] == 7:
                counts["refused"] += 1
                last_refusal = time.monotonic()
            else:
                counts["reset"] += 1
        elif kind == 4 and not flags & 1:
            out.extend(frame(4, 1, 0))  # SETTINGS ACK
        elif kind == 6 and not flags & 1:
            out.extend(frame(6, 1, 0, payload))  # PING ACK
        elif kind == 7:  # GOAWAY
            said.append(struct.unpack(">I", payload[4:8])[0])

    while time.monotonic() < deadline and not said and not closed:
        if quiet is not None and time.monotonic() - last_refusal > quiet:
            break
        # The refused ones asked again (what waits to go kept short: the service reads at its pace).
        while len(in_flight) < streams and len(out) < 65536:
            sid = next_id[0]
            next_id[0] += 2
            out += frame(1, 0x5, sid, block)  # HEADERS, END_STREAM | END_HEADERS
            in_flight.add(sid)
            counts["opened"] += 1
        ready, writable, _ = select.select([sock], [sock] if out else [], [], 1)
        try:
            if writable:
                del out[:sock.send(out)]
            if ready:
                data = sock.recv(65536)
                if not data:
                    closed = True
                got += data
        except BlockingIOError:
            pass
        except OSError:
            closed = True
        while len(got) >= 9:
            length = int.from_bytes(got[:3], "big")
            if len(got) < 9 + length:
                break
            kind, flags, sid = got[3], got[4], int.from_bytes(got[5:9], "big") & 0x7FFFFFFF
            payload = bytes(got[9:9 + length])
            del got[:9 + length]
            on_frame(kind, flags, sid, payload)
    if said and not closed and os.environ.get("H2_GO_ON"):
        # A flooder that goes on sending its heads after the GOAWAY, as fast as the service reads
        # them, until it closes the connection (or 10 s).
        sock.setblocking(True)
        sock.settimeout(0.5)
        until = time.monotonic() + 10
        more = frame(1, 0x5, next_id[0], block) * 64
        while not closed and time.monotonic() < until:
            try:
                sock.sendall(more)
            except socket.timeout:
                pass
            except OSError:
                closed = True
    if said and not closed:
        # Told to go: does the service close the connection, whatever the client still sends?
        sock.setblocking(True)
        sock.settimeout(10)
        try:
            while sock.recv(65536):
                pass
            closed = True
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
    sock.close()
    if not said:
        return None, closed
    try:
        return h2.errors.ErrorCodes(said[0]), closed
    except ValueError:
        return said[0], closed


def junk(port, conns, seconds):
    """CONNS connections that send frames of a type nobody knows (0x20, 16 KiB each: HTTP/2 has a
    receiver ignore them) as fast as the service reads them, for SECONDS."""
    socks = []
    for _ in range(conns):
        sock = dial(port)
        sock.setblocking(False)
        socks.append(sock)
    frame = struct.pack(">I", 16384)[1:] + bytes([0x20, 0]) + struct.pack(">I", 0) + b"j" * 16384
    settings = struct.pack(">I", 0)[1:] + bytes([4, 0]) + struct.pack(">I", 0)
    pending = {sock: bytearray(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings) for sock in socks}
    print("sending", flush=True)
    sent = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and pending:
        _, writable, _ = select.select([], list(pending), [], 1)
        for sock in writable:
            out = pending[sock]
            if len(out) < 65536:
                out += frame * 4
            try:
                n = sock.send(out)
                sent += n
                del out[:n]
            except BlockingIOError:
                pass
            except OSError:
                del pending[sock]
        for sock in socks:
            try:
                while sock.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass
    print("sent=%d open=%d" % (sent, len(pending)), flush=True)
    for sock in socks:
        sock.close()


def refill(port, path, streams, seconds, conns, quiet=5):
    """A client that keeps STREAMS requests in flight whatever the service refuses: each refused
    stream is asked again at once (a flood of refused streams, its heads as big as H2_PAD makes
    them). Each connection that ends is replaced by a new one, up to CONNS; a connection also ends
    once no stream was refused for QUIET seconds."""
    counts = {"opened": 0, "refused": 0, "reset": 0}
    goaways = {}
    each = []
    connections = closed = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and connections < conns:
        connections += 1
        refused_before = counts["refused"]
        code, was_closed = refill_connection(port, path, streams, deadline, counts, quiet)
        each.append(counts["refused"] - refused_before)
        name = getattr(code, "name", "none" if code is None else str(code))
        goaways[name] = goaways.get(name, 0) + 1
        closed += 1 if was_closed else 0
    print("connections=%d opened=%d refused=%d reset=%d goaway=%s closed=%d refused_each=%s" % (
        connections, counts["opened"], counts["refused"], counts["reset"],
        ",".join("%s:%d" % item for item in sorted(goaways.items())), closed,
        ",".join(str(n) for n in each)), flush=True)


def main(argv):
    what, port = argv[1], int(argv[2])
    if what == "trailers":
        trailers(port, argv[3], argv[4])
    elif what == "refused":
        refused(port, argv[3], int(argv[4]), int(argv[5]), int(argv[6]))
    elif what == "window":
        window(port, argv[3], argv[4], int(argv[5]))
    elif what == "rapid-reset":
        rapid_reset(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "reset-gets":
        reset_gets(port, argv[3], int(argv[4]), int(argv[5]) if len(argv) > 5 else 1)
    elif what == "reset-bodies":
        reset_bodies(port, argv[3], int(argv[4]), int(argv[5]), argv[6])
    elif what == "unfinished":
        unfinished(port, argv[3], argv[4])
    elif what == "header-list":
        header_list(port, argv[3], int(argv[4]))
    elif what == "drop":
        drop(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "hold":
        hold(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "hold-open":
        # Every stream gets its head or ends, so a quiet spell is only a slow service: a sanitized
        # one beside seven other tests on two cores has been quiet for more than 10 s.
        hold(port, argv[3], int(argv[4]), int(argv[5]), zero_window=False, quiet=60)
    elif what == "unread":
        unread(port, argv[3], int(argv[4]))
    elif what == "fetch":
        fetch(port, argv[3], int(argv[4]))
    elif what == "stuck":
        stuck(port, argv[3], int(argv[4]), int(argv[5]), float(argv[6]))
    elif what == "turns":
        turns(port, argv[3], argv[4], int(argv[5]))
    elif what == "waiting":
        waiting(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "reset-window":
        reset_window(port, argv[3], argv[4])
    elif what == "trickle":
        trickle(port, argv[3], int(argv[4]), int(argv[5]), float(argv[6]), int(argv[7]) if len(argv) > 7 else 1)
    elif what == "bodies":
        bodies(port, argv[3], int(argv[4]), int(argv[5]), int(argv[6]), argv[7] == "end")
    elif what == "queue":
        queue(port, argv[3], argv[4], int(argv[5]), int(argv[6]), int(argv[7]))
    elif what == "declared":
        declared(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "goaway":
        goaway(port, argv[3], int(argv[4]))
    elif what == "junk":
        junk(port, int(argv[3]), float(argv[4]))
    elif what == "refill":
        refill(port, argv[3], int(argv[4]), float(argv[5]), int(argv[6]) if len(argv) > 6 else 1,
               float(argv[7]) if len(argv) > 7 else 5)
    elif what == "keep":
        keep(port, argv[3], argv[4], int(argv[5]), argv[6] if len(argv) > 6 else "")
    else:
        sys.exit("unknown: " + what)


if __name__ == "__main__":
    main(sys.argv)
