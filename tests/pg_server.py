"""A throwaway PostgreSQL 15 server for tests, from Debian's postgresql-15 package.

initdb makes a cluster in a temporary directory and the server listens only on a Unix socket
in that directory; as root (CI) both run as the unprivileged `postgres` user, which PostgreSQL
requires. The server is stopped by its PID and the directory removed.

As a command it wraps another one: `python3 tests/pg_server.py -- CMD ARGS...` starts a server,
runs CMD with VORLANE_TEST_PG set to the server's URL, stops the server and exits with CMD's
status. Tests that find VORLANE_TEST_PG set run against that server.
"""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

BIN = "/usr/lib/postgresql/15/bin"
PORT = 5432  # only names the socket file, which sits in a directory of its own


class PgServer:
    """`durable`: the server syncs as a real one does (for benchmarks); else it skips its syncs."""

    def __init__(self, durable=False):
        self.durable = durable
        self.dir = tempfile.mkdtemp(prefix="vorlane-pg-")
        self.data = os.path.join(self.dir, "data")
        self.user = None
        self.proc = None

    def _as_user(self):
        if os.geteuid() != 0:
            return {}
        pw = pwd.getpwnam("postgres")
        os.chown(self.dir, pw.pw_uid, pw.pw_gid)
        self.user = "postgres"
        return {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}

    def start(self):
        who = self._as_user()
        os.chmod(self.dir, 0o755)
        subprocess.run([f"{BIN}/initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                        "-E", "UTF8", "--no-sync"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.STDOUT, cwd=self.dir, **who)
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        # A throwaway cluster for tests: nothing here must survive a crash of the machine, so the
        # server skips its own syncs (the service still asks for synchronous commits).
        fast = [] if self.durable else ["-c", "fsync=off", "-c", "full_page_writes=off"]
        self.proc = subprocess.Popen(
            [f"{BIN}/postgres", "-D", self.data, "-k", self.dir, "-p", str(PORT),
             "-c", "listen_addresses=", "-c", "max_connections=300",
             "-c", "shared_buffers=128MB", *fast],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir, **who)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("postgres exited: " + self.read_log())
            if subprocess.run([f"{BIN}/pg_isready", "-q", "-h", self.dir, "-p", str(PORT)]
                              ).returncode == 0:
                return self
            time.sleep(0.05)
        raise RuntimeError("postgres did not start: " + self.read_log())

    def read_log(self):
        with open(os.path.join(self.dir, "server.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, db="postgres"):
        return f"postgresql://postgres@/{db}?host={self.dir}&port={PORT}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def base_url():
    return os.environ.get("VORLANE_TEST_PG") or None


def psql(url, sql):
    """Runs `sql` through psql on `url`; the output of the last statement, unaligned."""
    out = subprocess.run([f"/usr/bin/psql", url, "-v", "ON_ERROR_STOP=1", "-qAtX", "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def fresh_database(url):
    """A new empty database on the server of `url`; its URL."""
    name = "vt_" + uuid.uuid4().hex[:16]
    psql(url, f"CREATE DATABASE {name}")
    return url.replace("/postgres?", f"/{name}?", 1)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        sys.exit("usage: pg_server.py -- CMD [ARGS...]")
    server = PgServer().start()
    try:
        env = dict(os.environ, VORLANE_TEST_PG=server.url())
        status = subprocess.run(args, env=env).returncode
    finally:
        server.stop()
    sys.exit(status)
