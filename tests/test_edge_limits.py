"""Time limits and caps at the connection's edge, with small limits set through the environment:
what is cut (a stalled header or body, a slow reader, an idle connection, connections over a cap,
requests over the handler or password queues, chunk framing with bare line feeds) and what is
not (a slow honest upload, a keep-alive client within the idle limit)."""

import json
import re
import socket
import threading
import time

import pytest

from conftest import fresh_source

BOUNDARY = "edge-boundary"
CAN_HEAD = (f"POST /api/pastes/can HTTP/1.1\r\nHost: t\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n")


def can_body(size):
    return (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="files"; filename="a.bin"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + b"x" * size + \
        f"\r\n--{BOUNDARY}--\r\n".encode()


def connect(server, source=None, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source or fresh_source(), 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", server.port))
    return s


def read_until_close(s, limit=15):
    """Everything the server sends until it closes; (bytes, seconds it took)."""
    t0 = time.time()
    data = b""
    s.settimeout(limit)
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    except ConnectionResetError:
        pass
    return data, time.time() - t0


def statuses(data):
    return [int(m) for m in re.findall(rb"(?:^|\r\n)HTTP/1\.1 (\d{3}) ", data)]


def answer(s):
    """One whole answer on a keep-alive connection: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        body += s.recv(65536)
    return int(head[9:12]), body


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    from conftest import Server
    s = Server(env={"VORLANE_HEADER_TIMEOUT": "1", "VORLANE_IDLE_TIMEOUT": "2",
                    "VORLANE_BODY_GRACE": "1", "VORLANE_BODY_MIN_RATE": "4096",
                    "VORLANE_WRITE_GRACE": "1", "VORLANE_WRITE_MIN_RATE": "65536",
                    "VORLANE_MAX_TEXT": str(32 << 20), "VORLANE_WORKERS": "1"}).start()
    yield s
    s.stop()


def test_a_stalled_header_gets_408_and_a_slow_one_within_the_limit_is_served(timed):
    s = connect(timed)
    s.sendall(b"GET /api/public HTTP/1.1\r\nHost: t\r\n")
    data, took = read_until_close(s)
    assert statuses(data) == [408] and 0.8 < took < 3, (data, took)

    s = connect(timed)
    for piece in (b"GET /api/public HTTP/1.1\r\n", b"Host: t\r\n", b"Connection: close\r\n\r\n"):
        s.sendall(piece)
        time.sleep(0.25)
    assert statuses(read_until_close(s)[0]) == [200]


def test_keep_alive_within_the_idle_limit_is_kept_and_beyond_it_closed(timed):
    s = connect(timed)
    for i in range(3):
        if i:
            time.sleep(1.2)  # within the 2 s idle limit, though beyond the 1 s header limit
        s.sendall(b"GET /api/public HTTP/1.1\r\nHost: t\r\n\r\n")
        assert answer(s)[0] == 200
    data, took = read_until_close(s)
    assert data == b"" and 1.5 < took < 4, took


@pytest.mark.parametrize("head, sent", [
    # A buffered JSON body that stops after a few bytes.
    ("POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
     "Content-Length: 100000\r\n\r\n", b'{"content": "'),
    # A streamed upload: the can header and the start of one part, then nothing.
    (CAN_HEAD + "Content-Length: 100000\r\n\r\n", can_body(0)[:120]),
    (CAN_HEAD + "Transfer-Encoding: chunked\r\n\r\n", b"78\r\n" + can_body(0)[:120] + b"\r\n"),
])
def test_a_stalled_body_gets_408(timed, head, sent):
    s = connect(timed)
    s.sendall(head.encode() + sent)
    data, took = read_until_close(s)
    assert statuses(data) == [408] and 0.8 < took < 4, (data, took)


def test_stalled_uploads_hold_no_handler_thread(timed):
    # One handler thread in all: were a stalled upload holding it, nothing else would be served.
    stalled = []
    for _ in range(4):
        s = connect(timed)
        s.sendall((CAN_HEAD + "Content-Length: 100000\r\n\r\n").encode() + can_body(0)[:120])
        stalled.append(s)
    time.sleep(0.3)
    t0 = time.time()
    assert timed.request("GET", "/api/public")[0] == 200
    assert time.time() - t0 < 0.5
    for s in stalled:
        s.close()


def test_an_honest_slow_upload_is_not_cut(timed):
    # 48 KiB at about 16 KiB/s, four times the minimum rate: three seconds, well past the grace.
    body = can_body(48 << 10)
    s = connect(timed)
    s.sendall((CAN_HEAD + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode())
    for i in range(0, len(body), 1024):
        s.sendall(body[i:i + 1024])
        time.sleep(1 / 16)
    data, _ = read_until_close(s)
    assert statuses(data) == [201], data[:300]


def test_a_reader_slower_than_the_write_rate_is_cut(timed):
    content = "y" * (24 << 20)
    st, _, body = timed.json("POST", "/api/pastes", {"content": content})
    assert st == 201, body
    s = connect(timed, rcvbuf=4096)
    s.sendall(f"GET /raw/{body['id']} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    time.sleep(4)  # reads nothing: far below 64 KiB/s once the 1 s grace is over
    data, _ = read_until_close(s)
    assert data.startswith(b"HTTP/1.1 200 ") and len(data) < len(content), len(data)


def test_connections_over_the_per_address_cap_get_503(make_server):
    srv = make_server(env={"VORLANE_MAX_CONNS_PER_IP": "3"}).start()
    crowd = [connect(srv, "127.0.77.1") for _ in range(3)]
    time.sleep(0.2)
    extra = connect(srv, "127.0.77.1")
    data, took = read_until_close(extra)
    assert statuses(data) == [503] and b"Retry-After: 1\r\n" in data and took < 2
    for _ in range(2):
        assert statuses(read_until_close(connect(srv, "127.0.77.1"))[0]) == [503]
    # Another address is served, and a freed place is taken again.
    assert srv.request("GET", "/api/public", source="127.0.77.2")[0] == 200
    crowd.pop().close()
    time.sleep(0.2)
    assert srv.request("GET", "/api/public", source="127.0.77.1")[0] == 200
    for s in crowd:
        s.close()
    # The refusal is logged once, the repeats within the minute held back.
    assert srv.read_log().count("server answered 503: a peer at its connection cap") == 1


def test_unfinished_headers_beyond_the_header_budget_get_503(make_server):
    # 16 KiB of each header is outside the budget; 150 KB more of two does not fit in 200 KB.
    srv = make_server(env={"VORLANE_HEADER_BUDGET": "200000"}).start()
    head = b"GET /api/public HTTP/1.1\r\nHost: t\r\n" + (b"X-Pad: " + b"a" * 8000 + b"\r\n") * 21
    first = connect(srv, "127.0.78.1")
    first.sendall(head)
    time.sleep(0.3)
    second = connect(srv, "127.0.78.2")
    second.sendall(head)
    data, took = read_until_close(second)
    assert statuses(data) == [503] and took < 2
    # The first header is still served once it ends, and its bytes go back to the budget.
    first.sendall(b"Connection: close\r\n\r\n")
    assert statuses(read_until_close(first)[0]) == [200]
    third = connect(srv, "127.0.78.3")
    third.sendall(head + b"Connection: close\r\n\r\n")
    assert b"HTTP/1.1 200 " in read_until_close(third)[0]
    assert srv.read_log().count("server answered 503: unfinished headers hold") == 1


def test_requests_while_unsent_answers_hold_the_answer_budget_get_503(make_server):
    # Answers of 5 MB outgrow the socket buffers of a reader that never reads, so they stay held.
    srv = make_server(env={"VORLANE_ANSWER_BUDGET": "6000000"}).start()
    a, b = (srv.create(content=f"{n}" + "x" * 4_999_999)["id"] for n in (1, 2))

    def stalled(pid):
        s = connect(srv, rcvbuf=4096)
        s.sendall(f"GET /raw/{pid} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        time.sleep(0.3)
        return s
    # Two readers of one paste share its bytes: counted once, 5 MB of 6.
    held = [stalled(a), stalled(a)]
    assert srv.request("GET", "/api/public")[0] == 200
    held.append(stalled(b))
    status, hdrs, _ = srv.request("GET", "/api/public")
    assert (status, dict(hdrs).get("Retry-After")) == (503, "1")
    for s in held:
        assert s.recv(12, socket.MSG_PEEK) == b"HTTP/1.1 200"
        s.close()
    time.sleep(0.3)
    assert srv.request("GET", "/api/public")[0] == 200
    assert srv.read_log().count("server answered 503: unsent answers hold the answer budget") == 1


def test_connections_over_the_total_cap_get_503(make_server):
    srv = make_server(env={"VORLANE_MAX_CONNS": "4"}).start()
    crowd = [connect(srv) for _ in range(4)]
    time.sleep(0.2)
    assert statuses(read_until_close(connect(srv))[0]) == [503]
    for s in crowd:
        s.close()
    time.sleep(0.2)
    assert srv.request("GET", "/api/public")[0] == 200


def concurrent_reads(srv, path, n, headers=""):
    """`n` requests sent at once on their own connections; their (status, head+body) answers."""
    socks = [connect(srv) for _ in range(n)]
    req = f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n{headers}\r\n".encode()
    for s in socks:
        s.sendall(req)
    out = []
    for s in socks:
        data, _ = read_until_close(s, 60)
        out.append((statuses(data)[0] if statuses(data) else 0, data))
        s.close()
    return out


def protected_paste(srv):
    st, _, body = srv.json("POST", "/api/pastes", {"content": "secret", "password": "pw"})
    assert st == 201, body
    return body["id"]


def test_requests_beyond_the_workers_and_their_queue_get_503(make_server):
    srv = make_server(env={"VORLANE_WORKERS": "1", "VORLANE_WORKER_QUEUE": "1"}).start()
    pid = protected_paste(srv)
    # Each read takes a password derivation on the one handler thread.
    got = concurrent_reads(srv, f"/api/pastes/{pid}", 24, "X-Paste-Password: pw\r\n")
    codes = [c for c, _ in got]
    assert codes.count(200) >= 2 and codes.count(503) >= 1 and set(codes) <= {200, 503}, codes
    assert all(b"Retry-After: 1\r\n" in d for c, d in got if c == 503)
    assert srv.request("GET", "/api/public")[0] == 200
    assert srv.read_log().count("server answered 503: every handler thread busy") == 1


# On PostgreSQL these reads wait for the network, so they run on workers too.
@pytest.mark.sqlite_only
def test_quick_reads_are_answered_while_every_worker_is_busy(make_server):
    # One worker and a queue of one, both taken by password derivations: reads that run on the
    # I/O thread are still answered, and a read that needs a worker hands itself over to it.
    srv = make_server(env={"VORLANE_WORKERS": "1", "VORLANE_WORKER_QUEUE": "1"}, cpus={0}).start()
    locked = protected_paste(srv)
    st, _, body = srv.json("POST", "/api/pastes", {"content": "open"})
    assert st == 201
    open_id = body["id"]
    socks = [connect(srv) for _ in range(6)]
    for s in socks:
        s.sendall(f"GET /api/pastes/{locked} HTTP/1.1\r\nHost: t\r\nX-Paste-Password: pw\r\n"
                  f"Connection: close\r\n\r\n".encode())
    time.sleep(0.05)
    quick = [srv.request("GET", p)[0] for p in
             (f"/api/pastes/{open_id}", f"/raw/{open_id}", "/static/app.css", "/")]
    assert quick == [200, 200, 200, 302], quick
    got = [statuses(read_until_close(s, 30)[0]) for s in socks]
    assert [200] in got, got
    for s in socks:
        s.close()


def test_password_checks_beyond_their_queue_get_503(make_server):
    srv = make_server(env={"VORLANE_PASSWORD_QUEUE": "0"}).start()
    pid = protected_paste(srv)
    got = concurrent_reads(srv, f"/api/pastes/{pid}?password=wrong", 48)
    codes = [c for c, _ in got]
    assert codes.count(401) >= 1 and codes.count(503) >= 1 and set(codes) <= {401, 503}, codes
    busy = next(d for c, d in got if c == 503)
    assert b"Retry-After: 1\r\n" in busy and busy.endswith(b'{"error":"password checks busy"}\n')
    # Nothing is left waiting: a right password opens the paste at once.
    st, _, body = srv.json("GET", f"/api/pastes/{pid}", headers={"X-Paste-Password": "pw"})
    assert st == 200 and body["content"] == "secret"


def test_password_checks_that_wait_past_their_limit_get_503(make_server):
    # On one processor the server runs a single derivation at a time, so 40 wrong passwords at
    # once queue for several seconds; those still waiting after one second are refused then.
    srv = make_server(env={"VORLANE_PASSWORD_QUEUE": "1000", "VORLANE_PASSWORD_WAIT": "1"},
                      cpus={0}).start()
    pid = protected_paste(srv)
    t0 = time.monotonic()
    got = concurrent_reads(srv, f"/api/pastes/{pid}?password=wrong", 40)
    took = time.monotonic() - t0
    codes = [c for c, _ in got]
    assert codes.count(401) >= 1 and codes.count(503) >= 1 and set(codes) <= {401, 503}, codes
    busy = next(d for c, d in got if c == 503)
    assert b"Retry-After: 1\r\n" in busy and busy.endswith(b'{"error":"password checks busy"}\n')
    # Every check answered within the wait and the derivations already running.
    per_check = took / max(1, codes.count(401))
    assert took < 1 + 3 * per_check + 1, (took, codes.count(401))


@pytest.mark.parametrize("body", [
    b"5\nhello\r\n0\r\n\r\n",       # chunk-size line
    b"5;ext=1\nhello\r\n0\r\n\r\n",  # with an extension
    b"5\r\nhello\n0\r\n\r\n",       # after the chunk data
    b"5\r\nhello\r\n0\n\n",         # last chunk and end
    b"5\r\nhello\r\n0\r\nX-T: 1\n\r\n",  # trailer field
])
def test_chunk_framing_with_a_bare_line_feed_gets_400(server, body):
    head = (b"POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    s = connect(server)
    s.sendall(head + body)
    data, took = read_until_close(s, 5)
    assert statuses(data) == [400] and took < 2, (data, took)


def test_chunked_body_split_anywhere_is_read(server):
    payload = json.dumps({"content": "split\nacross\r\nchunks"}).encode()
    body = b"".join(b"%x\r\n%s\r\n" % (len(payload[i:i + 7]), payload[i:i + 7])
                    for i in range(0, len(payload), 7)) + b"0\r\nX-T: 1\r\n\r\n"
    s = connect(server)
    s.sendall(b"POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
    for i in range(len(body)):
        s.sendall(body[i:i + 1])
        if i % 9 == 0:
            time.sleep(0.002)
    data, _ = read_until_close(s)
    assert statuses(data) == [201], data


def test_trusted_proxies_are_not_held_to_the_per_address_cap(make_server):
    srv = make_server(env={"VORLANE_MAX_CONNS_PER_IP": "2",
                           "VORLANE_TRUSTED_PROXIES": "127.0.78.1"}).start()
    proxy = [connect(srv, "127.0.78.1") for _ in range(4)]
    other = [connect(srv, "127.0.78.2") for _ in range(2)]
    time.sleep(0.2)
    assert statuses(read_until_close(connect(srv, "127.0.78.2"))[0]) == [503]
    for s in proxy:
        s.sendall(b"GET /api/public HTTP/1.1\r\nHost: t\r\n\r\n")
        assert answer(s)[0] == 200
    for s in proxy + other:
        s.close()


JSON_HEAD = "POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"


def unfinished_create(srv, source, sent, length=1_040_000, extra=""):
    """A JSON create announcing `length` bytes that sends `sent` of them and stops."""
    s = connect(srv, source)
    s.sendall(f"{JSON_HEAD}{extra}Content-Length: {length}\r\n\r\n".encode() +
              b'{"content":"' + b"x" * (sent - 12))
    return s


def still_waiting(s, wait=0.4):
    """True when the server has answered nothing on `s` within `wait` seconds."""
    s.settimeout(wait)
    try:
        s.recv(1)
        return False
    except socket.timeout:
        return True
    finally:
        s.settimeout(10)


def test_bodies_beyond_the_spool_budget_get_503_and_aborted_ones_give_it_back(make_server):
    # 4 MiB in all: 1 MiB per client, and bodies over 256 KiB stop at 3.5 MiB (3,670,016).
    srv = make_server(env={"VORLANE_SPOOL_BYTES": str(4 << 20)}).start()
    sent = 1_000_000

    def fill(base):
        """Bodies from four clients that take the large bodies' part exactly."""
        held = [unfinished_create(srv, f"127.0.79.{base + i}", n)
                for i, n in enumerate([sent, sent, sent, 670_016])]
        time.sleep(0.3)
        assert all(still_waiting(s) for s in held)
        return held

    held = fill(1)
    # One client's second body passes its share, another client's passes what large bodies
    # may hold in all: both 503 before the rest is read, and closed.
    for source in ("127.0.79.1", "127.0.79.9"):
        data, took = read_until_close(unfinished_create(srv, source, sent))
        assert statuses(data) == [503] and b"Retry-After: 5\r\n" in data and took < 3, data
        assert b"too many request bodies in progress" in data
    # A small create still has the reserve kept for small bodies.
    st, _, body = srv.json("POST", "/api/pastes", {"content": "small"}, source="127.0.79.10")
    assert st == 201, body
    # The clients go away: their bodies' bytes come back whole, so the budget fills again just as
    # far, and no further.
    for s in held:
        s.close()
    time.sleep(0.3)
    held = fill(11)
    data, _ = read_until_close(unfinished_create(srv, "127.0.79.19", sent))
    assert statuses(data) == [503]
    for s in held:
        s.close()
    time.sleep(0.3)
    # Whole bodies near a client's share are created once they are gone; one beyond it never is.
    for n, want in ((1_000_000, 201), (1_100_000, 503)):
        st, _, _ = srv.request("POST", "/api/pastes", {"content": "y" * n}, source="127.0.79.20")
        assert st == want, n
    # A body announced beyond a client's share could never be held: refused before a byte of it
    # is read, and a client that waits to be told to go on is told at once.
    s = connect(srv, "127.0.79.21")
    s.sendall(f"{JSON_HEAD}Expect: 100-continue\r\nContent-Length: 1100000\r\n\r\n".encode())
    data, took = read_until_close(s)
    assert statuses(data) == [503] and b" 100 " not in data and took < 1, data
    # The first refusal is logged; the others within the minute are held back.
    log = srv.read_log()
    assert log.count("server answered 503: one client's bodies hold its share") == 1
    assert log.count("server answered 503:") == 1


def test_clients_behind_a_trusted_proxy_each_have_their_own_share_of_the_spool(make_server):
    srv = make_server(env={"VORLANE_SPOOL_BYTES": str(4 << 20),
                           "VORLANE_TRUSTED_PROXIES": "127.0.81.1"}).start()
    held = [unfinished_create(srv, "127.0.81.1", 1_000_000, extra=f"X-Forwarded-For: {c}\r\n")
            for c in ("10.0.0.1", "2001:db8::1")]
    time.sleep(0.3)
    assert all(still_waiting(s) for s in held)
    # The same client again, an IPv6 one by its /64: over its share.
    data, _ = read_until_close(unfinished_create(srv, "127.0.81.1", 100_000,
                                                 extra="X-Forwarded-For: 2001:db8::2\r\n"))
    assert statuses(data) == [503], data
    for s in held:
        s.close()


def test_a_body_not_whole_within_the_body_timeout_gets_408(make_server):
    # 64 KiB/s, far above the minimum rate, but 1 MB of it takes 16 s against a 2 s deadline.
    srv = make_server(env={"VORLANE_BODY_TIMEOUT": "2",
                           "VORLANE_SPOOL_BYTES": str(4 << 20)}).start()
    # A body that stops just within its client's share of the spool (1 MiB) is cut too.
    stalled = unfinished_create(srv, "127.0.80.1", 1_000_000)
    s = connect(srv)
    s.sendall(f"{JSON_HEAD}Content-Length: 1000000\r\n\r\n".encode() + b'{"content":"')
    t0 = time.time()

    def trickle():
        try:
            while time.time() - t0 < 6:
                s.sendall(b"x" * 6554)
                time.sleep(0.1)
        except OSError:
            pass
    sender = threading.Thread(target=trickle)
    sender.start()
    data, _ = read_until_close(s)
    took = time.time() - t0
    sender.join()
    assert statuses(data) == [408] and 1.8 < took < 4, (data, took)
    assert statuses(read_until_close(stalled)[0]) == [408]
    # A body within the deadline is served, and the cut body's client has its share back.
    st, _, body = srv.json("POST", "/api/pastes", {"content": "z" * 1_000_000},
                           source="127.0.80.1")
    assert st == 201, body
