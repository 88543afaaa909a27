"""Shared pieces of the benchmark and fault scripts: the processes they start (the service, nginx),
the load tools they drive (wrk, loadgen), memory readings and request helpers.

Every process is started by this module, remembered by PID and stopped by that PID at exit. All
servers listen on 127.0.0.1; load comes from 127.0.0.0/8 source addresses only.
"""

import atexit
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_started = []  # every Popen this module made, stopped at exit
_tmpdirs = []  # removed at exit, after the processes have stopped


def _cleanup():
    for p in reversed(_started):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    for d in _tmpdirs:
        shutil.rmtree(d, True)


def _on_term(signum, frame):
    raise SystemExit(1)


atexit.register(_cleanup)
# A SIGTERM (from make or a shell) must still stop the servers; SIGINT already unwinds.
signal.signal(signal.SIGTERM, _on_term)


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    _started.append(p)
    return p


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def source_address(i):
    """The loopback source address number i, the same numbering as loadgen --spread."""
    u = 1 + i % 254
    t = (i // 254) % 256
    s = 1 + (i // (254 * 256)) % 254
    return f"127.{s}.{t}.{u}"


class Sources:
    """Hands out disjoint ranges of loopback source addresses, so that every run starts with
    fresh rate-limit buckets. A range is reserved generously: `count` addresses at least."""

    def __init__(self, start=0):
        self.next = start

    def take(self, count):
        base = self.next
        self.next += count
        return base


# ---- memory ----

def _status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_kib(pid):
    return _status_kib(pid, "VmRSS")


def peak_kib(pid):
    return _status_kib(pid, "VmHWM")


def reset_peak(pid):
    """Sets the process's resident high-water mark back to its current size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mib(kib):
    return kib / 1024.0


def settle_rss(pid, seconds=3.0):
    """The resident size once it has stopped falling (freed memory is returned lazily)."""
    deadline = time.time() + seconds
    last = rss_kib(pid)
    while time.time() < deadline:
        time.sleep(0.25)
        now = rss_kib(pid)
        if now >= last:
            return now
        last = now
    return last


# ---- processes ----

class Vorlane:
    """One server process on 127.0.0.1 with its own database in `workdir`."""

    def __init__(self, binary, workdir, name="vorlane", env=None):
        self.binary = binary
        self.dir = workdir
        self.name = name
        self.port = None
        self.proc = None
        self.db = os.path.join(workdir, f"{name}.db")
        self.extra_env = env or {}

    def start(self, timeout=20):
        self.port = free_port()
        env = dict(os.environ)
        env.update({"VORLANE_ADDR": f"127.0.0.1:{self.port}", "VORLANE_DB": self.db})
        env.update(self.extra_env)
        if getattr(self, "log", None):
            self.log.close()
        self.log = open(os.path.join(self.dir, f"{self.name}.log"), "ab")
        self.proc = spawn([self.binary], env=env, cwd=self.dir, stdout=self.log,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start: {self.read_log()[-2000:]}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError(f"{self.name} did not start")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def read_log(self):
        with open(os.path.join(self.dir, f"{self.name}.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")


class Nginx:
    """nginx on 127.0.0.1 answering every GET with a 13-byte body; no access log."""

    BODY = "Hello, World!"

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.proc = None

    def start(self):
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""worker_processes auto;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location / {{ default_type text/plain; return 200 "{self.BODY}"; }}
  }}
}}
""")
        self.proc = spawn(["nginx", "-c", conf, "-p", d, "-g", "daemon off;"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")


# ---- requests ----

def request(port, method, path, body=None, headers=None, source=None, timeout=30):
    """One request on a fresh connection; (status, headers, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        h = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def raw_request(method, path, body=b"", headers=None):
    """The bytes of one HTTP/1.1 request, for loadgen."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method in ("POST", "PUT"):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def go_source(lines):
    """Go-looking code of `lines` lines with every token kind the highlighter knows."""
    unit = [
        "package main",
        "",
        'import ("fmt"; "strings")',
        "",
        "// Sum adds the values of xs that are below limit && above 0x10.",
        "func Sum(xs []int, limit int) (total int, err error) {",
        "\tfor i, x := range xs {",
        "\t\tif x < limit && x > 0x10 { total += x * 3 } /* keep going */",
        '\t\tmsg := fmt.Sprintf("item %d: <%v> \\"ok\\"", i, x)',
        "\t\t_ = strings.TrimSpace(msg) // 'quoted' words",
        "\t}",
        "\treturn total, nil",
        "}",
        "var ratio = 3.14 * float64(len(`raw <string>`)) - 1.5e3",
    ]
    return "\n".join(unit[i % len(unit)] for i in range(lines)) + "\n"


# ---- load tools ----

class Tools:
    def __init__(self, build_dir):
        build_dir = os.path.abspath(build_dir)
        self.build = build_dir
        self.vorlane = os.path.join(build_dir, "vorlane")
        self.loadgen_bin = os.path.join(build_dir, "bench", "loadgen")
        self.sqlite_ceiling = os.path.join(build_dir, "bench", "sqlite_ceiling")
        # Only the benchmark's scale series needs it; checked when used.
        self.seed_pastes = os.path.join(build_dir, "bench", "seed_pastes")
        for p in (self.vorlane, self.loadgen_bin, self.sqlite_ceiling):
            if not os.path.exists(p):
                raise SystemExit(f"missing {p}: build with -DVORLANE_BENCH=ON first")
        self.tmp = None

    def request_file(self, data):
        fd, path = tempfile.mkstemp(prefix="req-", dir=self.tmp)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path

    def loadgen_args(self, mode, port, req, conns, seconds, threads=4, spread=None, rotate=0,
                     record=None, total=0, interval=None, connect_rate=0):
        args = [self.loadgen_bin, mode, "--port", str(port), "--request", self.request_file(req),
                "--conns", str(conns), "--threads", str(threads), "--duration", str(seconds)]
        if spread is not None:
            args += ["--spread", str(spread)]
        if rotate:
            args += ["--rotate", str(rotate)]
        if record:
            args += ["--record", record]
        if total:
            args += ["--total", str(total)]
        if interval:
            args += ["--interval", str(interval)]
        if connect_rate:
            args += ["--connect-rate", str(connect_rate)]
        return args

    def loadgen(self, *a, **kw):
        args = self.loadgen_args(*a, **kw)
        out = subprocess.run(args, check=True, capture_output=True, text=True,
                             timeout=float(args[args.index("--duration") + 1]) + 120).stdout
        return json.loads(out.strip().splitlines()[-1])

    def loadgen_start(self, *a, **kw):
        """A loadgen running in the background (hold and slow modes)."""
        return spawn(self.loadgen_args(*a, **kw), stdout=subprocess.PIPE, text=True)

    def wrk(self, url, seconds=10, conns=64, threads=4, headers=None, script=None):
        """wrk's rate, p50/p99 latency, non-2xx/3xx count and socket errors; `script` is a Lua
        file (see path_script) that chooses each request's path."""
        args = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{int(round(seconds))}s", "--latency"]
        for k, v in (headers or {}).items():
            args += ["-H", f"{k}: {v}"]
        if script:
            args += ["-s", script]
        out = subprocess.run(args + [url], check=True, capture_output=True, text=True,
                             timeout=seconds + 60).stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        lat = {}
        for pct, val, unit in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
            lat[pct] = float(val) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
        bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        errs = re.search(r"Socket errors:.*", out)
        return {"rate": rate, "p50_ms": lat.get("50", 0.0), "p99_ms": lat.get("99", 0.0),
                "non2xx": int(bad.group(1)) if bad else 0,
                "socket_errors": errs.group(0) if errs else ""}

    def seed(self, db, count, sample_file, samples):
        """Fills `db` (which holds the service's schema) with `count` pastes through
        bench/seed_pastes, writing up to `samples` live ids to `sample_file`; its JSON summary."""
        if not os.path.exists(self.seed_pastes):
            raise SystemExit(f"missing {self.seed_pastes}: build the seed_pastes target first")
        out = subprocess.run([self.seed_pastes, db, str(count), sample_file, str(samples)],
                             check=True, capture_output=True, text=True, timeout=600).stdout
        return json.loads(out.strip().splitlines()[-1])

    def sqlite_loop(self, mode, db, seconds):
        out = subprocess.run([self.sqlite_ceiling, mode, db, str(seconds)], check=True,
                             capture_output=True, text=True, timeout=seconds + 60).stdout
        return json.loads(out.strip().splitlines()[-1])


def path_script(directory, paths):
    """A wrk Lua script that walks `paths` round and round, each wrk thread from its own starting
    point, so that a load spreads over many pastes instead of hitting one; its file name."""
    fd, name = tempfile.mkstemp(prefix="paths-", suffix=".lua", dir=directory)
    with os.fdopen(fd, "w") as f:
        f.write("local paths = {\n")
        f.writelines(f"  {json.dumps(p)},\n" for p in paths)
        f.write("""}
local threads = 0
function setup(thread)
  thread:set("first", threads * 7919)
  threads = threads + 1
end
local i
function request()
  i = ((i or first) % #paths) + 1
  return wrk.format("GET", paths[i])
end
""")
    return name


class PacedCreates:
    """Creates paste bodies at a steady `rate` per second in the background, for a load measured
    while writes go on: each of `threads` keep-alive connections takes the next slot of one shared
    schedule and moves to a fresh loopback address every `rotate` creates (from `source_base`
    on, reserved by the caller for rate x seconds / rotate addresses and one per thread more), so
    the per-address creation limit never refuses them. Stops by itself after `seconds`."""

    def __init__(self, port, body, rate, seconds, source_base, threads=16, rotate=5):
        self.port, self.body, self.rate, self.seconds = port, json.dumps(body), rate, seconds
        self.rotate, self.nthreads = rotate, threads
        self.lock = threading.Lock()
        self.slot = 0
        self.source = source_base
        self.statuses = {}
        self.done = 0
        self.stopping = False
        self.threads = []

    def _next(self, counter):
        with self.lock:
            v = getattr(self, counter)
            setattr(self, counter, v + 1)
            return v

    def _run(self):
        conn, used = None, 0
        try:
            while not self.stopping:
                k = self._next("slot")
                due = self.t0 + k / self.rate
                if due - self.t0 >= self.seconds:
                    return
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if conn is None or used == self.rotate:
                    if conn:
                        conn.close()
                    conn = http.client.HTTPConnection(
                        "127.0.0.1", self.port, timeout=30,
                        source_address=(source_address(self._next("source")), 0))
                    used = 0
                try:
                    conn.request("POST", "/api/pastes", body=self.body,
                                 headers={"Content-Type": "application/json"})
                    r = conn.getresponse()
                    r.read()
                    st = str(r.status)
                except (OSError, http.client.HTTPException):
                    st, conn = "error", None
                used += 1
                with self.lock:
                    self.statuses[st] = self.statuses.get(st, 0) + 1
                    self.done += 1
        finally:
            if conn:
                conn.close()

    def start(self):
        self.t0 = time.monotonic()
        self.threads = [threading.Thread(target=self._run, daemon=True)
                        for _ in range(self.nthreads)]
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        """Ends the creates; {"rate": achieved per second, "statuses": {status: count}}."""
        self.stopping = True
        for t in self.threads:
            t.join(timeout=35)
        elapsed = min(time.monotonic() - self.t0, self.seconds)
        return {"rate": self.done / elapsed if elapsed > 0 else 0.0, "statuses": self.statuses}


def db_bytes(path):
    """The size of a SQLite database with its write-ahead log, in bytes."""
    return sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))


def remove_db(path):
    for p in (path, path + "-wal", path + "-shm"):
        if os.path.exists(p):
            os.remove(p)


def make_tmp(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    _tmpdirs.append(d)
    return d


def raise_fd_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard
