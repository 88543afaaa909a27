"""Fixtures that run the real server binary on loopback with a temporary database."""

import http.client
import json
import os
import socket
import sqlite3
import subprocess
import tempfile
import time

import pytest

import pg_server

BIN = os.environ.get("VORLANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "build", "debug", "vorlane")

# With VORLANE_TEST_ENGINE=postgres (and VORLANE_TEST_PG naming a server), every server of the
# suite runs on a fresh PostgreSQL database instead of a SQLite file; tests that look into the
# SQLite file itself, or that hold only for the SQLite engine, are marked sqlite_only and skipped
# then.
ON_POSTGRES = os.environ.get("VORLANE_TEST_ENGINE") == "postgres"


def pytest_configure(config):
    config.addinivalue_line("markers", "sqlite_only: the SQLite file or engine alone")


def pytest_collection_modifyitems(config, items):
    if not ON_POSTGRES:
        return
    if not pg_server.base_url():
        raise pytest.UsageError("VORLANE_TEST_ENGINE=postgres needs VORLANE_TEST_PG")
    skip = pytest.mark.skip(reason="the SQLite engine alone; the suite runs on PostgreSQL")
    for item in items:
        if "sqlite_only" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def pg_url():
    """The URL of a PostgreSQL server for the session: VORLANE_TEST_PG's, else one started here
    and stopped at the end."""
    url = pg_server.base_url()
    if url:
        yield url
        return
    server = pg_server.PgServer().start()
    yield server.url()
    server.stop()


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


def _plain(v):
    """A PostgreSQL value as SQLite's module gives it: BYTEA content as text when it is UTF-8."""
    if isinstance(v, memoryview):
        b = bytes(v)
        try:
            return b.decode("utf-8")
        except UnicodeDecodeError:
            return b
    if isinstance(v, bool):
        return int(v)
    return v


class _Rows(list):
    """Rows read, with the cursor methods tests use."""

    def fetchone(self):
        return self[0] if self else None

    def fetchall(self):
        return list(self)


class Db:
    """A connection to a server's database, SQLite file or PostgreSQL URL, for arranging and
    checking rows behind the server's back. Statements use SQLite's `?` placeholders on both;
    rows come back as tuples (or dicts from `dicts`) of SQLite's types. Commits when the `with`
    block ends."""

    def __init__(self, target):
        self.pg = target.startswith(("postgres://", "postgresql://"))
        if self.pg:
            import psycopg2  # only the PostgreSQL runs need it
            self.conn = psycopg2.connect(target)
        else:
            self.conn = sqlite3.connect(target)
            self.conn.text_factory = lambda b: _plain(memoryview(b))  # bytes that are not UTF-8

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        if kind is None:
            self.conn.commit()
        else:
            self.conn.rollback()
        self.conn.close()

    def _run(self, sql, params):
        if not self.pg:
            return self.conn.execute(sql, params)
        cur = self.conn.cursor()
        cur.execute(sql.replace("%", "%%").replace("?", "%s"), tuple(params))
        return cur

    def execute(self, sql, params=()):
        cur = self._run(sql, params)
        if not self.pg:
            return cur
        return _Rows([] if cur.description is None else
                     [tuple(_plain(v) for v in row) for row in cur.fetchall()])

    def dicts(self, sql, params=()):
        cur = self._run(sql, params)
        names = [d[0] for d in cur.description]
        return [dict(zip(names, (_plain(v) for v in row))) for row in cur.fetchall()]


class Server:
    """One server process; stopped by PID at teardown. `uid` runs it as that user (and group),
    for tests of file permissions, which do not bind root."""

    def __init__(self, env=None, workdir=None, uid=None, cpus=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="vorlane-test-")
        self.uid = uid
        self.cpus = cpus  # the processors the server may run on, when tests size it by them
        self.port = free_port()
        self.env = dict(os.environ)
        db = (pg_server.fresh_database(pg_server.base_url()) if ON_POSTGRES
              else os.path.join(self.dir, "test.db"))
        self.env.update({"VORLANE_ADDR": f"127.0.0.1:{self.port}", "VORLANE_DB": db})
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

    def db(self):
        """A connection to this server's database (see Db)."""
        return Db(self.db_path)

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
