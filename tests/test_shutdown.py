"""Orderly stop on SIGTERM and SIGINT, through the real binary."""

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import threading
import time

from conftest import fresh_source

STOP_LINE = re.compile(r"stopped: (\d+) requests drained, (\d+) connections closed at the deadline")


def connect(server, timeout=10):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout,
                                    source_address=(fresh_source(), 0))


def read_all(sock):
    """Everything the server sends until it closes the connection; a reset counts as a close."""
    chunks = []
    try:
        while chunk := sock.recv(1 << 16):
            chunks.append(chunk)
    except ConnectionResetError:
        pass
    return b"".join(chunks)


def parse_whole(data):
    """(status, lower-cased headers, body) of one complete answer; fails on a partial one."""
    head, sep, body = data.partition(b"\r\n\r\n")
    assert sep, data[:200]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    assert len(body) == int(headers["content-length"]), data[:200]
    return status, headers, body


def create_request(content, extra=b""):
    body = json.dumps({"content": content}).encode()
    return (b"POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            + extra + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def wait_exit(server, timeout):
    return server.proc.wait(timeout=timeout)


def stop_lines(server):
    return [m.groups() for m in map(STOP_LINE.search, server.read_log().splitlines()) if m]


def rows_of_file_alone(server, tmp_path):
    """The pastes in a copy of the database file made without its log: what survives on its own.
    On PostgreSQL, the rows the server holds."""
    if server.db_path.startswith("postgresql://"):
        with server.db() as db:
            return dict(db.execute("SELECT content, id FROM pastes"))
    wal = server.db_path + "-wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0
    copy = tmp_path / "alone.db"
    shutil.copyfile(server.db_path, copy)
    db = sqlite3.connect(copy)
    try:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        return dict(db.execute("SELECT content, id FROM pastes"))
    finally:
        db.close()


def test_sigterm_during_concurrent_creates_drains_and_leaves_the_file_whole(make_server,
                                                                            tmp_path):
    server = make_server().start()
    n = 160
    outcomes = [None] * n  # per creator: (status, body) of a whole answer, or "none"
    answered = threading.Semaphore(0)
    start = threading.Barrier(n)

    def creator(i):
        try:
            start.wait(timeout=10)
            with connect(server) as s:
                s.sendall(create_request(f"shutdown-{i}", b"Connection: close\r\n"))
                data = read_all(s)
        except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
            data = b""
        if data:
            status, _, body = parse_whole(data)
            outcomes[i] = (status, json.loads(body))
            answered.release()
        else:
            outcomes[i] = "none"

    threads = [threading.Thread(target=creator, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    # Stop with most creates still under way.
    for _ in range(10):
        assert answered.acquire(timeout=10)
    server.proc.send_signal(signal.SIGTERM)
    for t in threads:
        t.join(timeout=20)
    assert wait_exit(server, 20) == 0
    assert len(stop_lines(server)) == 1

    created = {f"shutdown-{i}": o[1]["id"] for i, o in enumerate(outcomes)
               if o != "none" and o[0] == 201}
    assert all(o == "none" or o[0] == 201 for o in outcomes), outcomes
    assert len(created) >= 10
    # Every acknowledged paste is in the file alone, and no paste is there unacknowledged.
    assert rows_of_file_alone(server, tmp_path) == created


def test_idle_keep_alive_connection_is_closed_at_once(make_server):
    server = make_server().start()
    with connect(server) as s:
        s.sendall(b"GET /api/pastes HTTP/1.1\r\nHost: t\r\n\r\n")
        first = b""
        while b"\r\n\r\n" not in first:
            first += s.recv(1 << 16)
        head, _, body = first.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(1 << 16)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        assert read_all(s) == b""
        assert wait_exit(server, 5) == 0
        assert time.monotonic() - began < 5  # well before the 30-second default
    # The client may hold the whole answer before the server has seen its write complete (the
    # access log's line comes after that), so the stop can still count that answer as drained.
    [(answered, cut)] = stop_lines(server)
    assert answered in ("0", "1") and cut == "0"


def test_deadline_closes_a_stalled_upload_and_a_late_request_is_answered_with_close(make_server):
    server = make_server(env={"VORLANE_SHUTDOWN_TIMEOUT": "1"}).start()
    # A can upload that stalls in the middle of its body.
    upload = connect(server)
    upload.sendall(b"POST /api/pastes/can HTTP/1.1\r\nHost: t\r\n"
                   b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000\r\n\r\n"
                   b'--b\r\nContent-Disposition: form-data; name="text"\r\n\r\nhalf')
    # A create whose header is begun before the stop and finished after it.
    late = connect(server)
    whole = create_request("late")
    late.sendall(whole[:20])
    time.sleep(0.2)
    began = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    late.sendall(whole[20:])
    status, headers, body = parse_whole(read_all(late))
    assert status == 201 and headers["connection"] == "close"
    assert read_all(upload) == b""
    assert wait_exit(server, 10) == 0
    assert 0.9 <= time.monotonic() - began < 5
    assert stop_lines(server) == [("1", "1")]
    upload.close()
    late.close()


def test_second_signal_ends_at_once(make_server):
    server = make_server().start()
    with connect(server) as upload:
        upload.sendall(b"POST /api/pastes/can HTTP/1.1\r\nHost: t\r\n"
                       b"Content-Type: multipart/form-data; boundary=b\r\n"
                       b"Content-Length: 100000\r\n\r\n--b\r\n")
        time.sleep(0.2)
        server.proc.send_signal(signal.SIGINT)
        time.sleep(0.2)
        assert server.proc.poll() is None  # draining: the upload has 30 seconds
        server.proc.send_signal(signal.SIGTERM)
        assert wait_exit(server, 5) == 128 + signal.SIGTERM
    assert stop_lines(server) == []
