"""The access log on standard output, through the real binary: both formats, redaction, the
client behind a trusted proxy, switching it off, and the flush at SIGTERM."""

import http.client
import json
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BIN, Server, free_port, fresh_source
from test_startup import messages

PROXY = "127.0.0.10"  # outside the range fresh_source() hands out
SECRETS = ["hunter2-pw-9f1c", "tok-77ab31", "s3kr1t-zz"]
PLAIN = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\S+) (\S+) (\S+) (\d+) (\d+)B "
                   r"(\d+\.\d{3})ms id=([0-9a-f]{12}-[0-9a-f]+)$")


class SplitServer(Server):
    """A server whose standard output and standard error go to files of their own."""

    def spawn(self):
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.log = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.log_path = self.err_path  # start-up failures are reported from stderr
        self.proc = subprocess.Popen([BIN], env=self.env, cwd=self.dir, stdout=self.log,
                                     stderr=self.err)

    def terminate(self):
        """SIGTERM, then the exit status and what each stream held."""
        self.proc.terminate()
        code = self.proc.wait(timeout=15)
        self.log.close()
        self.err.close()
        with open(self.out_path, "rb") as f:
            out = f.read().decode("utf-8")
        with open(self.err_path, "rb") as f:
            err = f.read().decode("utf-8")
        return code, out, err


@pytest.fixture
def split_server():
    started = []

    def make(env=None):
        s = SplitServer(env=env)
        started.append(s)
        return s.start()

    yield make
    for s in started:
        if s.proc and s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()


def some_requests(s):
    """A create, a read, a 404 with secrets in its query, a malformed request. Returns the id."""
    pid = s.create(content="logged")["id"]
    assert s.request("GET", f"/api/pastes/{pid}")[0] == 200
    st, _, _ = s.request("GET", f"/api/pastes/nope?password={SECRETS[0]}&lang=go&Token="
                                f"{SECRETS[1]}&my%5Fsecret={SECRETS[2]}")
    assert st == 404
    assert s.raw(b"NOT A REQUEST\x01\r\n\r\n").startswith(b"HTTP/1.1 400")
    return pid


def request_number(request_id):
    return int(request_id.split("-")[1], 16)


def check_no_secrets(out, err):
    for secret in SECRETS:
        assert secret not in out and secret not in err


def test_plain_lines(split_server):
    s = split_server()
    pid = some_requests(s)
    code, out, err = s.terminate()
    assert code == 0
    check_no_secrets(out, err)
    lines = out.splitlines()
    assert len(lines) == 4, out
    parsed = [PLAIN.match(l) for l in lines]
    assert all(parsed), lines
    # A line is written once its answer has gone out, so lines of requests on different
    # connections may come in either order; the request number says which came first.
    parsed.sort(key=lambda m: request_number(m[8]))
    fields = [(m[3], m[4], m[5]) for m in parsed]
    assert fields == [
        ("POST", "/api/pastes", "201"),
        ("GET", f"/api/pastes/{pid}", "200"),
        ("GET", "/api/pastes/nope?password=REDACTED&lang=go&Token=REDACTED&my%5Fsecret=REDACTED",
         "404"),
        ("-", "-", "400"),
    ]
    assert all(m[2].startswith("127.") and int(m[6]) > 0 for m in parsed)
    # One prefix per process, then the request number.
    ids = [m[8].split("-") for m in parsed]
    assert len({p for p, _ in ids}) == 1
    assert len({n for _, n in ids}) == len(ids)
    # The access log stays off standard error, where the process's own lines are.
    assert all(m.startswith(("vorlane listening", "stopped:")) for m in messages(err.splitlines()))


def test_json_lines_name_the_client_behind_a_trusted_proxy(split_server):
    s = split_server({"VORLANE_LOG_FORMAT": "json", "VORLANE_TRUSTED_PROXIES": PROXY})
    some_requests(s)
    for xff, source in (("198.51.100.7", PROXY), ("198.51.100.8", fresh_source())):
        assert s.request("GET", "/api/pastes/x", headers={"X-Forwarded-For": xff},
                         source=source)[0] == 404
    code, out, err = s.terminate()
    assert code == 0
    check_no_secrets(out, err)
    records = sorted((json.loads(l) for l in out.splitlines()),
                     key=lambda r: request_number(r["id"]))
    assert len(records) == 6
    for r in records:
        assert set(r) == {"time", "client", "method", "path", "status", "bytes", "duration_ms",
                          "id", "complete"}
        assert r["complete"] is True and r["duration_ms"] >= 0
    assert [r["status"] for r in records] == [201, 200, 404, 400, 404, 404]
    assert records[2]["path"].startswith("/api/pastes/nope?password=REDACTED&")
    # Believed from the trusted proxy only.
    assert records[4]["client"] == "198.51.100.7"
    assert records[5]["client"].startswith("127.")


def test_off_gives_no_lines_and_a_bad_format_takes_the_default(split_server):
    s = split_server({"VORLANE_ACCESS_LOG": "off"})
    some_requests(s)
    code, out, _ = s.terminate()
    assert code == 0 and out == ""

    s = split_server({"VORLANE_LOG_FORMAT": "yaml"})
    some_requests(s)
    code, out, err = s.terminate()
    assert code == 0
    assert messages(err.splitlines())[0] == (
        'warning: VORLANE_LOG_FORMAT="yaml" is not one of plain/json; the default plain is used')
    lines = out.splitlines()
    assert lines and all(PLAIN.match(l) for l in lines), lines[:2]


def test_every_line_is_written_by_the_stop(split_server):
    s = split_server()
    n = 300
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10,
                                      source_address=(fresh_source(), 0))
    for i in range(n):
        conn.request("GET", f"/api/pastes/missing{i}")
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 404
    conn.close()
    # SIGTERM at once, well inside the writer's flush interval for the last lines.
    code, out, _ = s.terminate()
    assert code == 0
    paths = [PLAIN.match(l)[4] for l in out.splitlines()]
    assert paths == [f"/api/pastes/missing{i}" for i in range(n)]


def test_stop_is_bounded_when_standard_output_blocks(tmp_path):
    """Nobody reads the server's standard output: once the pipe is full the lines wait, and the
    stop still ends within its deadline instead of hanging on the write."""
    port = free_port()
    env = dict(os.environ)
    env.update({"VORLANE_ADDR": f"127.0.0.1:{port}", "VORLANE_DB": str(tmp_path / "t.db")})
    err_path = tmp_path / "stderr.log"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([BIN], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=err)
    try:
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.02)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                          source_address=(fresh_source(), 0))
        # About 200 KiB of lines, beyond what a pipe holds.
        for i in range(200):
            conn.request("GET", f"/api/pastes/{i}-" + "x" * 1000)
            conn.getresponse().read()
        conn.close()
        time.sleep(0.3)  # the writer is now blocked on the full pipe
        started = time.time()
        proc.terminate()
        assert proc.wait(timeout=15) == 0
        assert time.time() - started < 8
        assert "access log: output still blocked" in err_path.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
