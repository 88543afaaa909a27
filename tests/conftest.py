"""Fixtures that run the real server binary on loopback with a temporary database."""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("VORLANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "debug", "vorlane")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_source_counter = [0]


def fresh_source():
    """A loopback source address not used before in this run, so that per-client rate limits
    never decide a test that is not about them."""
    _source_counter[0] += 1
    n = _source_counter[0]
    return f"127.{100 + (n >> 16) % 100}.{(n >> 8) & 255}.{n & 255 or 1}"


class Server:
    """One server process; stopped by PID at teardown. `uid` runs it as that user (and group),
    for tests of file permissions, which do not bind root."""

    def __init__(self, env=None, workdir=None, uid=None, cpus=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="vorlane-test-")
        self.uid = uid
        self.cpus = cpus  # the processors the server may run on, when tests size it by them
        self.port = free_port()
        self.env = dict(os.environ)
        self.env.update({"VORLANE_ADDR": f"127.0.0.1:{self.port}",
                         "VORLANE_DB": os.path.join(self.dir, "test.db")})
        self.env.update(env or {})
        self.log_path = os.path.join(self.dir, "server.log")
        self.proc = None

    def spawn(self):
        """Starts the process, its output in the log file."""
        self.log = open(self.log_path, "wb")
        as_user = {} if self.uid is None else {"user": self.uid, "group": self.uid,
                                                 "extra_groups": []}
        if self.cpus is not None:
            cpus = self.cpus
            as_user["preexec_fn"] = lambda: os.sched_setaffinity(0, cpus)
        self.proc = subprocess.Popen([BIN], env=self.env, cwd=self.dir,
                                     stdout=self.log, stderr=subprocess.STDOUT, **as_user)

    def start(self):
        """Spawns the server and waits for its port. The listening line may come before the bind,
        so the port itself is what counts; a connection that sends nothing is no request, so it
        leaves no access-log line."""
        self.spawn()
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.read_log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not start: " + self.read_log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def db_path(self):
        return self.env["VORLANE_DB"]

    def request(self, method, path, body=None, headers=None, source=None):
        """One request on a fresh connection: (status, headers as list of pairs, body bytes).
        Each request comes from a fresh loopback address unless `source` names one."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source or fresh_source(), 0))
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            elif isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.getheaders(), data
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None, source=None):
        status, hdrs, data = self.request(method, path, body, headers, source)
        return status, dict(hdrs), json.loads(data) if data else None

    def create(self, **fields):
        """Creates a paste and returns the creation answer."""
        fields.setdefault("content", "hello")
        status, _, body = self.json("POST", "/api/pastes", fields)
        assert status == 201, body
        return body

    def raw(self, data, read_timeout=5.0):
        """Sends raw bytes and returns everything the server sends until it closes or goes quiet."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout) as s:
            s.sendall(data)
            chunks = []
            s.settimeout(read_timeout)
            try:
                while True:
                    c = s.recv(65536)
                    if not c:
                        break
                    chunks.append(c)
            except socket.timeout:
                pass
            return b"".join(chunks)


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


@pytest.fixture(scope="module")
def server():
    s = Server().start()
    yield s
    s.stop()


@pytest.fixture
def make_server():
    started = []

    def make(**kw):
        s = Server(**kw)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()
