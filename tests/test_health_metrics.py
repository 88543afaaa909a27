"""The health endpoint and the metrics listener, through the real binary: health with the build's
version, 503 when the database cannot answer, never rate-limited; metrics off unless asked for,
and a scrape that shows the traffic just made, parsed by the reference text-format parser."""

import http.client
import os
import re
import signal
import subprocess

from prometheus_client.parser import text_string_to_metric_families

from conftest import BIN, free_port

STOP_LINE = re.compile(r"stopped: \d+ requests drained, \d+ connections closed at the deadline")


def build_version():
    out = subprocess.run([BIN, "--version"], capture_output=True, text=True, timeout=10).stdout
    return out.strip().split(" ", 1)[1]


def listening_ports(pid):
    """The TCP ports the process listens on, from its socket descriptors and /proc/net."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def scrape(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read().decode()
    finally:
        conn.close()


def samples(text):
    """{(sample name, sorted label pairs): value} of every sample of a scrape."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def test_health_is_ok_with_the_build_version_and_not_cached(server):
    status, headers, body = server.json("GET", "/api/health")
    assert (status, body) == (200, {"status": "ok", "version": build_version()})
    headers = {k.lower(): v for k, v in headers.items()}
    assert headers["cache-control"] == "no-store"


def test_health_is_never_rate_limited(server):
    source = "127.3.0.1"
    statuses = [server.request("GET", "/api/health", source=source)[0] for _ in range(60)]
    assert statuses == [200] * 60


def test_health_is_503_naming_the_database_when_it_cannot_answer(make_server):
    s = make_server().start()
    assert s.json("GET", "/api/health")[0] == 200
    with s.db() as c:
        c.execute("ALTER TABLE pastes RENAME TO gone")
    status, headers, body = s.json("GET", "/api/health")
    assert status == 503
    assert body["status"] == "unavailable"
    # Each engine's own words for the missing table.
    assert body["error"].startswith("database: ")
    assert ("no such table: pastes" in body["error"]
            or 'relation "pastes" does not exist (SQLSTATE 42P01)' in body["error"])
    assert {k.lower(): v for k, v in headers.items()}["retry-after"] == "5"
    assert "storage failure: GET /api/health: answered 503" in s.read_log()


def test_metrics_are_off_by_default(server):
    assert listening_ports(server.proc.pid) == {server.port}
    status, _, body = server.request("GET", "/metrics")
    assert status == 404 and b"vorlane_" not in body
    assert "metrics listening" not in server.read_log()


def test_metrics_scrape_shows_the_traffic_and_stop_ends_both_listeners(make_server):
    mport = free_port()
    s = make_server(env={"VORLANE_METRICS_ADDR": f"127.0.0.1:{mport}"}).start()
    assert f"metrics listening on 127.0.0.1:{mport}" in s.read_log()
    assert listening_ports(s.proc.pid) == {s.port, mport}

    pid = s.create(content="def f():\n    return 1\n", language="python")["id"]
    for _ in range(2):  # a miss, then a hit of the markup cache
        assert s.request("GET", f"/{pid}")[0] == 200
    for _ in range(3):
        assert s.request("GET", f"/api/pastes/{pid}")[0] == 200
    assert s.request("GET", "/api/pastes/nothere")[0] == 404
    assert s.request("GET", "/api/no/such/route")[0] == 404

    status, headers, text = scrape(mport)
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    got = samples(text)

    def count(route, method, code):
        key = ("vorlane_http_requests_total",
               (("code", str(code)), ("method", method), ("route", route)))
        return got.get(key)

    assert count("/api/pastes", "POST", 201) == 1
    assert count("/{id}", "GET", 200) == 2
    assert count("/api/pastes/{id}", "GET", 200) == 3
    assert count("/api/pastes/{id}", "GET", 404) == 1
    assert count("none", "GET", 404) == 1

    bucket = lambda le: got[("vorlane_http_request_duration_seconds_bucket",
                             (("le", le), ("route", "/api/pastes/{id}")))]
    assert bucket("+Inf") == 4
    assert bucket("0.0005") <= bucket("0.01") <= bucket("10") <= bucket("+Inf")
    assert got[("vorlane_http_request_duration_seconds_count",
                (("route", "/api/pastes/{id}"),))] == 4
    assert got[("vorlane_http_requests_in_flight", ())] == 0

    assert got[("vorlane_writer_group_size_count", ())] >= 1
    assert got[("vorlane_writer_commit_seconds_count", ())] >= 1
    assert got[("vorlane_writer_queue_depth", ())] == 0
    assert got[("vorlane_markup_cache_misses_total", ())] == 1
    assert got[("vorlane_markup_cache_hits_total", ())] == 1
    assert got[("vorlane_markup_cache_bytes", ())] > 0
    assert got[("vorlane_rate_limit_buckets", ())] >= 1
    assert ("vorlane_password_derivations_total", ()) in got
    # A PostgreSQL database's size is the server's to report.
    assert got[("vorlane_database_bytes", ())] > 0 or s.db_path.startswith("postgresql://")
    assert ("vorlane_database_wal_bytes", ()) in got
    assert got[("vorlane_build_info", (("version", build_version()),))] == 1
    assert got[("process_resident_memory_bytes", ())] > 1 << 20
    assert got[("process_cpu_seconds_total", ())] > 0
    assert got[("process_open_fds", ())] > 2
    assert got[("process_threads", ())] > 2
    assert got[("process_start_time_seconds", ())] > 1e9

    conn = http.client.HTTPConnection("127.0.0.1", mport, timeout=10)
    conn.request("GET", "/api/health")
    assert conn.getresponse().status == 404
    conn.close()

    s.proc.send_signal(signal.SIGTERM)
    assert s.proc.wait(timeout=15) == 0
    assert STOP_LINE.search(s.read_log()), s.read_log()


def test_metrics_address_is_checked_like_the_listen_address(make_server):
    s = make_server(env={"VORLANE_METRICS_ADDR": "127.0.0.1:70000"})
    try:
        s.start()
    except RuntimeError:
        pass
    assert s.proc.wait(timeout=10) == 1
    assert "VORLANE_METRICS_ADDR: " in s.read_log().strip().splitlines()[-1]
