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
                                                      (windows of 0; holds the connections on)
  h2_client.py reset-window PORT HOLD_PATH POST_PATH -> "sent=<bytes of a new body after 4 reset ones>"
"""
import select
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    return sock, conn


def headers(method, path, port, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"),
            (":authority", "127.0.0.1:%d" % port)] + list(extra)


def pump(sock, conn, on_event):
    """Reads one batch of frames; False once the connection is gone."""
    try:
        data = sock.recv(65536)
    except OSError:
        return False
    if not data:
        return False
    for event in conn.receive_data(data):
        on_event(event)
    out = conn.data_to_send()
    if out:
        sock.sendall(out)
    return True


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
    sock.sendall(conn.data_to_send())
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
    while True:
        ready, _, _ = select.select([sock], [], [], 2)
        if ready:
            if not pump(sock, conn, lambda event: None):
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


def open_streams(port, path, streams, zero_window=False):
    """A connection with STREAMS GETs of PATH, processed by the service (settled) when it returns."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    if zero_window:
        conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    for _ in range(streams):
        conn.send_headers(conn.get_next_available_stream_id(), headers("GET", path, port), end_stream=True)
    sock.sendall(conn.data_to_send())
    return sock, conn


def drop(port, path, conns, streams):
    """CONNS connections x STREAMS requests, each connection closed once the service has them all."""
    opened = [open_streams(port, path, streams) for _ in range(conns)]
    for sock, conn in opened:
        settle(sock, conn)
    for sock, _ in opened:
        sock.close()
    print("dropped=%d" % (conns * streams), flush=True)


def hold(port, path, conns, streams):
    """CONNS connections x STREAMS GETs that never let an answer's DATA through (windows of 0). Prints
    once the answer heads have stopped coming, then holds the connections until killed."""
    opened = [open_streams(port, path, streams, zero_window=True) for _ in range(conns)]
    answered = [0]
    statuses = {}

    def on_event(event):
        if isinstance(event, h2.events.ResponseReceived):
            answered[0] += 1
            status = dict(event.headers).get(b":status", b"?").decode()
            statuses[status] = statuses.get(status, 0) + 1

    for sock, conn in opened:
        settle(sock, conn, on_event)
    # The heads come as the service opens the files: read until every stream has one, or until none
    # came for 3 s on any connection.
    by_socket = {sock: conn for sock, conn in opened}
    while answered[0] < conns * streams:
        ready, _, _ = select.select(list(by_socket), [], [], 3)
        if not ready:
            break
        for sock in ready:
            if not pump(sock, by_socket[sock], on_event):
                del by_socket[sock]
        if not by_socket:
            break
    print("held=%d statuses=%s" % (answered[0], ",".join("%s:%d" % item for item in sorted(statuses.items()))),
          flush=True)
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
    elif what == "unfinished":
        unfinished(port, argv[3], argv[4])
    elif what == "header-list":
        header_list(port, argv[3], int(argv[4]))
    elif what == "drop":
        drop(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "hold":
        hold(port, argv[3], int(argv[4]), int(argv[5]))
    elif what == "reset-window":
        reset_window(port, argv[3], argv[4])
    else:
        sys.exit("unknown: " + what)


if __name__ == "__main__":
    main(sys.argv)
