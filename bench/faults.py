#!/usr/bin/env python3
"""Fault runs against the Release binary (`make faults`). Each check is bounded in count and time,
prints PASS or FAIL with its figure, and the script exits non-zero when any check failed.

  crash       kill -9 while creating at full speed, restart: every paste whose 201 arrived is
              there, and the database passes integrity_check (20 times)
  slow        2,000 clients sending one header byte per second while 64 normal clients are
              served: the normal clients' p99 stays under 1 s
  hostile     oversized and malformed requests: the right status or a closed connection, the
              server stays up and its resident size comes back
  protected   500 concurrent reads of password-protected pastes: all 200, peak memory within the
              Argon2 budget
  limiter     100,000 distinct client addresses: the limiter's memory stays bounded
  stalled     4,300 can uploads that stop after the start of one part: the server's threads stay
              bounded, /history p99 stays under 1 s, and the body-rate limit cuts them all
  wrongpw     4,300 outstanding reads of a protected paste with a wrong password: other clients'
              p99 stays under 1 s and the excess gets 503
  rawpw       the same through the raw read, with the password in X-Paste-Password
  idle        19,980 idle connections from one host: a client from another address is served
  barelf      a chunk line ending in a bare LF: 400 and a close, at once
  memory      a large paste's page and hostile requests, each with a memory goal: 20 concurrent
              views of the page of 5 MiB of one-token lines (161 MB with its line links) peak
              under 500 MB resident, 20 clients that ask for it and
              never read under 300 MB, and each under 100 MB above idle: 100 slow readers of a
              10 MB page, 20 JSON bodies of 31 MiB stopped 10 bytes short, 300 unfinished 1 MB
              headers, a 10 MB "a&a&..." unlock form and 1 MB "?a&a&..." queries
  readers     stalled readers of large pastes (a small receive buffer, never reading): 400 of one
              5 MB paste (raw and JSON, identity and gzip, from 8 addresses) raise the resident
              size, once they are all held, by under 100 MB, 50 of 50 different 5 MB pastes by
  bigcan      a 400 MB can upload (16 files of 25 MB) beside 16 connections of creates: their
              p99 under 100 ms, and the server's resident size rises by under 32 MB plus the
              spool's memory part
  candelete   two 400 MB cans (16 files of 25 MB) deleted with their tokens, one marked deleted and
              one removed at once, beside 16 connections of creates: the creates' p99 stays under
              100 ms and their slowest under 500 ms (no write holds the writer for the whole
              can), and nothing of either can is served after
  cankill     kill -9 at random moments while a 400 MB can is written: the half-written can is
              never served and the restart removes it (3 kills)
  pgpool      PostgreSQL with VORLANE_DB_CONNECTIONS=4: four can uploads at once while plain
              reads go on; every read answered 200 with p99 under 250 ms (a read
              never waits for a connection the uploads hold), every can 201 and whole
              under 300 MB (the peak while they arrive is printed beside it); and with a small
              VORLANE_ANSWER_BUDGET, readers beyond it are answered 503 with Retry-After until
              the held answers end
  abuse       password guessing through the API (429 after the per-client limit, and across
              rotating addresses after the per-paste one), lookups that miss (429 within a
              bound, through the API and the delete form alike), the can-upload limit, and the
              browser-safety headers on every HTML route
  spool       300 unfinished 1 MiB bodies from 5 addresses against a 64 MiB spool budget, TMPDIR a
              directory of its own: the spooled files stay under the bound, the excess gets 503,
              20 creates meanwhile get 201, and once the clients leave no spooled file is left
  guess       5 MB terminal uploads that name no language, each guessed from its first 64 KiB:
              their median time within 10 ms of the same uploads named notes.txt (no guess),
              code lines and one 5 MB line alike (10 of each)
  dbfull      on SQLite and on PostgreSQL, 16 connections of 4 KiB creates for 8 s against a
              VORLANE_MAX_DB_BYTES 8 MiB above the empty database: creates turn to 507 (no other
              failure), the database ends within 2 MiB past the bound (the estimate counts each
              create at once, the measure every 5 s), reads and deletes answered 200 throughout
              and health says so
  badids      on SQLite and on PostgreSQL, 1,500 lookups from one address of ids holding NUL or
              invalid UTF-8 on every read route: no 500, 404 until the misses run out and 429
              after, and not one line more in the error log

Usage: bench/faults.py [--build build/bench] [--only NAME[,NAME]] [--crash-runs 20]
"""

import argparse
import http.client
import base64
import json
import os
import random
import re
import socket
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
import harness as h  # noqa: E402
import pg_server  # noqa: E402

RESULTS = []


def report(name, ok, figure):
    RESULTS.append(ok)
    print(f"{'PASS' if ok else 'FAIL'}  {name:<44} {figure}", flush=True)


def log(msg):
    print(f"      {msg}", file=sys.stderr, flush=True)


# ---- crash durability ----

def crash(tools, tmp, src, runs):
    """Creates at full speed from spread addresses, kills the server at a random moment, then
    checks the database and every acknowledged paste."""
    content = "durable " * 128  # 1 KiB
    req = h.raw_request("POST", "/api/pastes", json.dumps({"content": content}),
                        {"Content-Type": "application/json"})
    srv = h.Vorlane(tools.vorlane, tmp, "crash")
    rng = random.Random(os.getpid())
    acked_total, failures = 0, []
    for run in range(runs):
        srv.start()
        record = os.path.join(tmp, f"acked{run}.txt")
        kill_at = rng.uniform(0.3, 2.0)
        gen = tools.loadgen_start("load", srv.port, req, 64, kill_at + 0.4,
                                  spread=src.take(200_000), rotate=5, record=record)
        time.sleep(kill_at)
        srv.kill9()
        gen.communicate(timeout=60)
        acked = open(record).read().split() if os.path.exists(record) else []
        acked_total += len(acked)

        db = sqlite3.connect(srv.db)
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        found = set()
        for i in range(0, len(acked), 500):
            chunk = acked[i:i + 500]
            q = "SELECT id FROM pastes WHERE content = ? AND deleted_at IS NULL AND id IN (%s)" % \
                ",".join("?" * len(chunk))
            found.update(r[0] for r in db.execute(q, [content] + chunk))
        db.close()
        missing = [i for i in acked if i not in found]

        # And through the restarted server, for a sample (the newest acknowledged ones first).
        srv.start()
        sample = acked[-20:] + rng.sample(acked, min(30, len(acked)))
        unreadable = []
        for pid in sample:
            st, _, body = h.request(srv.port, "GET", f"/api/pastes/{pid}")
            if st != 200 or json.loads(body)["content"] != content:
                unreadable.append((pid, st))
        srv.stop()
        if integrity != "ok" or missing or unreadable:
            failures.append(f"run {run}: integrity {integrity!r}, {len(missing)} of {len(acked)} "
                            f"missing {missing[:5]}, unreadable {unreadable[:5]}")
        log(f"crash run {run + 1}/{runs}: killed after {kill_at:.2f} s, {len(acked)} acknowledged, "
            f"integrity {integrity}, missing {len(missing)}")
    report("crash durability (kill -9 while creating)", not failures,
           f"{runs} kills, {acked_total:,} acknowledged pastes checked"
           + (f"; {failures[:3]}" if failures else ", all present, integrity ok"))

    # Views are written within 100 ms of being counted, so a kill may lose the views of that last
    # window and no more; none is counted that was not read (a read in flight may be counted
    # without its answer having arrived: at most one per connection).
    srv.start()
    pid = make_paste(srv, src, {"content": "viewed"})
    kill_at = rng.uniform(0.8, 1.6)
    gen = tools.loadgen_start("load", srv.port, h.raw_request("GET", f"/raw/{pid}"), 64,
                              kill_at + 0.4, spread=src.take(64))
    time.sleep(kill_at)
    srv.kill9()
    out, _ = gen.communicate(timeout=60)
    answered = json.loads(out.strip().splitlines()[-1])["statuses"].get("200", 0)
    db = sqlite3.connect(srv.db)
    counted = db.execute("SELECT view_count FROM pastes WHERE id = ?", (pid,)).fetchone()[0]
    db.close()
    rate = answered / kill_at
    lost = answered - counted
    bound = rate * 0.25 + 64  # the window and the group that writes it, with room to spare
    report("views lost at kill -9 (raw reads at full speed)", -64 <= lost <= bound,
           f"{answered:,} reads answered in {kill_at:.2f} s ({rate:,.0f}/s), {counted:,} counted "
           f"after the kill: {lost:,} lost (bound {bound:,.0f}: a quarter second of reads)")


# ---- slow clients ----

def slow_clients(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "slow").start()
    pid = make_paste(srv, src, {"content": "hello\n"})
    base = h.rss_kib(srv.pid)
    trickle = h.raw_request("GET", "/api/public", headers={"X-Slow": "s" * 4096})
    slow = tools.loadgen_start("slow", srv.port, trickle, 2000, 16, threads=2,
                               spread=src.take(2000), interval=1.0, connect_rate=1000)
    time.sleep(3)
    normal = tools.loadgen("load", srv.port, h.raw_request("GET", f"/api/pastes/{pid}"), 64, 10,
                           spread=src.take(64))
    during = h.rss_kib(srv.pid)
    out, _ = slow.communicate(timeout=60)
    slow_res = json.loads(out.strip().splitlines()[-1])
    ok = normal["p99_ms"] < 1000 and normal["statuses"].get("200", 0) == normal["answers"] > 0 \
        and srv.alive()
    report("2,000 slow clients, 64 normal clients", ok,
           f"normal: {normal['rate']:,.0f} req/s, p50 {normal['p50_ms']:.2f} ms, p99 "
           f"{normal['p99_ms']:.2f} ms (limit 1000 ms); slow: {slow_res['open']} of 2000 still "
           f"open after 16 s; RSS {h.mib(base):.1f} -> {h.mib(during):.1f} MiB")
    srv.stop()


# ---- hostile input ----

def make_paste(srv, src, body):
    st, _, b = h.request(srv.port, "POST", "/api/pastes", body,
                         source=h.source_address(src.take(1)))
    assert st == 201, (st, b)
    return json.loads(b)["id"]


class Exchange:
    """One raw connection from a fresh source: sends a head and then a generated body while a
    reader thread collects whatever the server answers, until the server closes, the body ends
    or time runs out."""

    def __init__(self, port, source, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0))
        self.received = b""
        self.closed_by_server = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.sent = 0

    def _read(self):
        try:
            while True:
                b = self.sock.recv(65536)
                if not b:
                    self.closed_by_server = True
                    return
                self.received += b
        except OSError:
            self.closed_by_server = True

    def send(self, chunks, deadline):
        try:
            for c in chunks:
                if self.closed_by_server or time.time() > deadline:
                    return
                self.sock.sendall(c)
                self.sent += len(c)
        except OSError:
            pass  # the server closed or reset: what it answered is in `received`

    def sent_mib(self):
        return self.sent / (1 << 20)

    def finish(self, wait=10):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.reader.join(wait)
        self.sock.close()
        return self.statuses()

    def statuses(self):
        # Status lines at the start of the data or of a line (a body may end in a bare "\n").
        return [int(m) for m in re.findall(rb"(?:^|\n)HTTP/1\.1 (\d{3}) ", self.received)]


def gib_chunks(total, chunk=b"x" * (1 << 20)):
    sent = 0
    while sent < total:
        n = min(len(chunk), total - sent)
        yield chunk[:n]
        sent += n


def chunked(gen):
    for c in gen:
        yield b"%x\r\n" % len(c) + c + b"\r\n"
    yield b"0\r\n\r\n"


def hostile(tools, tmp, src):
    # A spool budget above the default, so that eight oversized uploads at once still reach their
    # limit (8 x 410 MiB) as they did before there was one; the spool check holds the budget.
    srv = h.Vorlane(tools.vorlane, tmp, "hostile",
                    env={"VORLANE_SPOOL_BYTES": str(16 << 30)}).start()
    pid = make_paste(srv, src, {"content": "still here\n"})
    GiB = 1 << 30
    boundary = "XyZbOuNdArY"
    json_head = ("POST /api/pastes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n")
    can_head = ("POST /api/pastes/can HTTP/1.1\r\nHost: x\r\n"
                f"Content-Type: multipart/form-data; boundary={boundary}\r\n")
    nested = b'{"content":' + b"[" * 100_000 + b"]" * 100_000 + b"}"
    parts = b"".join(b"--%s\r\nContent-Disposition: form-data; name=\"text%d\"\r\n\r\nv\r\n"
                     % (boundary.encode(), i) for i in range(10_000)) + \
        b"--%s--\r\n" % boundary.encode()
    file_head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
                 f"filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()

    def big_file():
        yield file_head
        yield from gib_chunks(GiB)

    cases = [
        # name, head, body chunks, acceptable statuses (an empty answer with a close is always
        # acceptable), whether the second request (keep-alive) must be refused
        ("1 GiB JSON body (Content-Length)",
         json_head + f"Content-Length: {GiB}\r\n\r\n", gib_chunks(GiB), {413}),
        ("1 GiB JSON body (chunked)",
         json_head + "Transfer-Encoding: chunked\r\n\r\n", chunked(gib_chunks(GiB)), {413}),
        ("1 GiB multipart upload (Content-Length)",
         can_head + f"Content-Length: {GiB + len(file_head)}\r\n\r\n", big_file(),
         {400, 413, 501}),
        ("1 GiB multipart upload (chunked)",
         can_head + "Transfer-Encoding: chunked\r\n\r\n", chunked(big_file()), {400, 413, 501}),
        ("2 MiB of headers",
         "GET /api/public HTTP/1.1\r\nHost: x\r\n" +
         "".join(f"X-Pad-{i}: {'p' * 1000}\r\n" for i in range(2048)) + "\r\n", [], {431}),
        ("100,000 nested JSON arrays",
         json_head + f"Content-Length: {len(nested)}\r\n\r\n", [nested], {400}),
        ("10,000 multipart parts",
         can_head + f"Content-Length: {len(parts)}\r\n\r\n", [parts], {400, 413, 501}),
        ("1 MiB request line",
         "GET /" + "a" * (1 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n", [], {414, 431, 400}),
        ("pipelined garbage after a valid request",
         f"GET /api/pastes/{pid} HTTP/1.1\r\nHost: x\r\n\r\n",
         [bytes(random.Random(7).randrange(256) for _ in range(65536))], {200, 400}),
    ]

    # Warm up every path once so that first-use allocations do not count as growth.
    for _ in range(3):
        h.request(srv.port, "GET", f"/api/pastes/{pid}")
    base = h.settle_rss(srv.pid)
    failures = []
    for name, head, body, acceptable in cases:
        before = h.settle_rss(srv.pid)
        h.reset_peak(srv.pid)
        t0 = time.time()
        ex = Exchange(srv.port, h.source_address(src.take(1)))
        ex.send([head.encode()], t0 + 30)
        ex.send(body, t0 + 30)
        statuses = ex.finish()
        elapsed = time.time() - t0
        peak = h.peak_kib(srv.pid)
        alive = srv.alive()
        st, _, _ = h.request(srv.port, "GET", f"/api/pastes/{pid}") if alive else (0, 0, 0)
        after = h.settle_rss(srv.pid, 5)
        grown = h.mib(after - before)
        ok_status = all(s in acceptable for s in statuses)
        if name.startswith("pipelined"):
            ok_status = ok_status and statuses[:1] == [200]
        ok = alive and st == 200 and ok_status and grown <= 4
        if not ok:
            failures.append(name)
        report(f"hostile: {name}", ok,
               f"answers {statuses or 'none'} (accepted {sorted(acceptable)} or close), "
               f"{'closed' if ex.closed_by_server else 'open'} after {ex.sent_mib():.1f} MiB sent "
               f"in {elapsed:.1f} s; server {'up' if alive and st == 200 else 'DOWN'}; RSS "
               f"{h.mib(before):.1f} -> {h.mib(after):.1f} MiB ({grown:+.1f}), peak "
               f"{h.mib(peak):.1f}")
    report("hostile: RSS back after all cases", h.mib(h.settle_rss(srv.pid) - base) <= 8,
           f"{h.mib(base):.1f} -> {h.mib(h.rss_kib(srv.pid)):.1f} MiB")

    # Several handler threads at once, each holding an upload's memory budget: what they free
    # must go back to the system, not stay in per-thread allocator arenas (each may keep up to
    # its 4 MiB trim threshold: 32 MiB for eight).
    def oversized_upload():
        ex = Exchange(srv.port, h.source_address(src.take(1)))
        ex.send([(can_head + "Transfer-Encoding: chunked\r\n\r\n").encode()], time.time() + 60)
        ex.send(chunked(big_file()), time.time() + 60)
        return ex.finish()

    before = h.settle_rss(srv.pid)
    h.reset_peak(srv.pid)
    for _ in range(2):
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(oversized_upload()))
                   for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    after = h.settle_rss(srv.pid, 5)
    # 503: the budget was capped at half of a small TMPDIR's free space.
    ok = srv.alive() and all(a in ([400], [413], [503], []) for a in answers) and \
        h.mib(after - before) <= 32
    report("hostile: 2 x 8 concurrent oversized uploads", ok,
           f"answers {answers}; RSS {h.mib(before):.1f} -> {h.mib(after):.1f} MiB "
           f"({h.mib(after - before):+.1f}, limit +32), peak {h.mib(h.peak_kib(srv.pid)):.1f}")
    srv.stop()


# ---- protected reads ----

def argon2_budget_mib():
    cores = len(os.sched_getaffinity(0))
    by_cpu = max(1, (cores + 3) // 4)
    by_mem = max(1, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4 // (64 << 20))
    return min(by_cpu, by_mem) * 64


def protected(tools, tmp, src):
    # Room for every one of the 500 to wait for its derivation: this check is about memory; what
    # the queue's bound does is the wrongpw check's.
    srv = h.Vorlane(tools.vorlane, tmp, "protected",
                    env={"VORLANE_WORKERS": "600", "VORLANE_PASSWORD_QUEUE": "500",
                         "VORLANE_PASSWORD_WAIT": "0"}).start()
    ids = [make_paste(srv, src, {"content": f"secret {i}\n", "password": f"pw{i}"})
           for i in range(5)]
    time.sleep(0.5)
    base = h.settle_rss(srv.pid)
    h.reset_peak(srv.pid)
    # 500 connections at once, 100 on each paste, each with that paste's password.
    results = []
    threads = []
    for i, pid in enumerate(ids):
        req = h.raw_request("GET", f"/api/pastes/{pid}", headers={"X-Paste-Password": f"pw{i}"})
        t = threading.Thread(target=lambda r=req: results.append(
            tools.loadgen("once", srv.port, r, 100, 120, threads=1, spread=src.take(100))))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    peak = h.peak_kib(srv.pid)
    answers = sum(r["answers"] for r in results)
    ok200 = sum(r["statuses"].get("200", 0) for r in results)
    worst = max(r["max_ms"] for r in results)
    budget = argon2_budget_mib()
    added = h.mib(peak - base)
    # One pooled buffer was already made by the creations; connections and answers get 32 MiB.
    ok = ok200 == 500 and added <= budget + 32 and srv.alive()
    report("500 concurrent protected reads", ok,
           f"{ok200} of {answers} answered 200 (of 500), slowest {worst / 1000:.1f} s; peak RSS "
           f"{h.mib(peak):.1f} MiB, +{added:.1f} over {h.mib(base):.1f} (Argon2 budget {budget} "
           f"MiB + 32)")
    srv.stop()


# ---- limiter ----

def limiter(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "limiter").start()
    req = h.raw_request("POST", "/api/guess-language", json.dumps({"content": "x = 1\n"}),
                        {"Content-Type": "application/json"})
    # Warm up the connection and request paths first.
    tools.loadgen("load", srv.port, req, 64, 5, spread=src.take(5000), rotate=1, total=5000)
    base = h.settle_rss(srv.pid)
    waves = []
    for _ in range(4):
        r = tools.loadgen("load", srv.port, req, 64, 60, spread=src.take(100_000), rotate=1,
                          total=100_000)
        waves.append((r, h.settle_rss(srv.pid)))
    sizes = [base] + [rss for _, rss in waves]
    growth = [h.mib(b - a) for a, b in zip(sizes, sizes[1:])]
    answered = all(r["statuses"].get("200", 0) >= 100_000 for r, _ in waves)
    # Bounded: the total stays small and each new wave of strangers adds less than the first
    # (what remains is allocator reuse settling, not buckets kept forever: 400,000 kept
    # buckets would take about 50 MiB).
    total = h.mib(sizes[-1] - base)
    ok = answered and total <= 32 and growth[-1] <= max(1.0, growth[0] / 2) and srv.alive()
    report("limiter with 4 x 100,000 client addresses", ok,
           f"all answered 200: {answered}; RSS {h.mib(base):.1f} MiB, growth per wave "
           f"{', '.join(f'{g:+.1f}' for g in growth)} MiB, total {total:+.1f} (limit 32, last "
           f"wave <= half the first)")
    srv.stop()


# ---- the open internet ----

def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples a process's thread count in the background until stopped; the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, threads_of(self.pid))
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.t.join()
        return self.peak


def thread_bound():
    """What the server may run at most with default settings: the handler threads, one I/O thread
    per core, the Argon2 lanes and a few of the store's and the process's own."""
    cores = os.cpu_count()
    return max(64, 4 * cores) + cores + 4 * max(1, (cores + 3) // 4) + 16


def stalled_uploads(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "stalled").start()
    boundary = "StAlLeD"
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nxxxx").encode()
    head = (f"POST /api/pastes/can HTTP/1.1\r\nHost: x\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: 1000000\r\n\r\n").encode()
    sampler = Sampler(srv.pid)
    n = 4300
    attack = tools.loadgen_start("stall", srv.port, head + part, n, 25, threads=2,
                                 spread=src.take(n), connect_rate=2000)
    time.sleep(2.5)  # all connected and stalled, well within the 10 s grace
    during = threads_of(srv.pid)
    normal = tools.loadgen("load", srv.port, h.raw_request("GET", "/history"), 16, 6,
                           spread=src.take(16))
    out, _ = attack.communicate(timeout=90)
    res = json.loads(out.strip().splitlines()[-1])
    peak = sampler.stop()
    bound = thread_bound()
    ok = (peak <= bound and normal["p99_ms"] < 1000 and res["open"] == 0 and
          normal["statuses"].get("200", 0) == normal["answers"] > 0 and srv.alive())
    report(f"{n:,} stalled can uploads", ok,
           f"threads {during} during, peak {peak} (bound {bound}); /history "
           f"{normal['rate']:,.0f} req/s, p99 {normal['p99_ms']:.1f} ms (limit 1000); stalled "
           f"still open after 25 s: {res['open']} of {res['connects']}")
    srv.stop()


def wrong_passwords(tools, tmp, src, raw=False):
    # The password limits would turn nearly every guess into a 429 before any derivation; lifted
    # here, so that what holds the flood is the bounded derivation queue (the abuse check covers
    # the limits). `raw`: the guesses go to the raw read, which takes the header alone.
    name = "rawpw" if raw else "wrongpw"
    srv = h.Vorlane(tools.vorlane, tmp, name,
                    env={"VORLANE_PASSWORD_TRIES_PER_MINUTE": "1000000000",
                         "VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE": "1000000000"}).start()
    pid = make_paste(srv, src, {"content": "guarded\n", "password": "right"})
    plain = make_paste(srv, src, {"content": "open\n"})
    n = 4300
    req = (h.raw_request("GET", f"/raw/{pid}", headers={"X-Paste-Password": "wrong"}) if raw
           else h.raw_request("GET", f"/api/pastes/{pid}?password=wrong"))
    results = []
    sampler = Sampler(srv.pid)
    # Every connection sends its next read as soon as it is answered: 4,300 stay outstanding.
    attack = threading.Thread(target=lambda: results.append(
        tools.loadgen("load", srv.port, req, n, 8, threads=4, spread=src.take(n))))
    attack.start()
    time.sleep(1.5)
    normal = tools.loadgen("load", srv.port, h.raw_request("GET", f"/api/pastes/{plain}"), 16, 5,
                           spread=src.take(16))
    attack.join()
    peak = sampler.stop()
    res = results[0]
    st = res["statuses"]
    ok = (normal["p99_ms"] < 1000 and normal["statuses"].get("200", 0) == normal["answers"] > 0
          and st.get("503", 0) > 0 and st.get("401", 0) > 0 and set(st) <= {"401", "503"}
          and srv.alive())
    report(f"{n:,} outstanding wrong-password {'raw ' if raw else ''}reads", ok,
           f"others: {normal['rate']:,.0f} req/s, {normal['statuses']}, p99 {normal['p99_ms']:.1f} ms (limit 1000); "
           f"attack: {n} outstanding for {res['seconds']:.0f} s, {res['answers']:,} answered, "
           f"statuses {st}, p99 {res['p99_ms']:.0f} ms; peak threads {peak}")
    srv.stop()


def idle_flood(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "idle").start()
    n = 19_980
    # No --spread: every connection comes from 127.0.0.1, as from one host.
    flood = tools.loadgen_start("stall", srv.port, b"", n, 20, threads=4, connect_rate=5000)
    time.sleep(6)  # the flood has made its connections
    lat, codes = [], []
    for i in range(50):
        t0 = time.time()
        try:
            st, _, _ = h.request(srv.port, "GET", "/api/public", source="127.0.0.2", timeout=5)
        except OSError:
            st = 0
        lat.append(time.time() - t0)
        codes.append(st)
    fds = len(os.listdir(f"/proc/{srv.pid}/fd"))
    out, _ = flood.communicate(timeout=90)
    res = json.loads(out.strip().splitlines()[-1])
    lat.sort()
    p99 = lat[int(0.99 * len(lat))] * 1000
    ok = codes.count(200) == len(codes) and p99 < 1000 and srv.alive()
    report(f"{n:,} idle connections from one host", ok,
           f"another address: {codes.count(200)} of {len(codes)} answered 200, p99 {p99:.1f} ms; "
           f"server held {fds} descriptors; flood: {res['connects']} connects, {res['open']} "
           f"still open at the end (cap 64 per address)")
    srv.stop()


def bare_lf(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "barelf").start()
    cases = [("chunk-size line", b"5\nhello\r\n0\r\n\r\n"),
             ("last chunk", b"5\r\nhello\r\n0\n\n"),
             ("trailer", b"5\r\nhello\r\n0\r\nX-T: 1\n\r\n")]
    for name, body in cases:
        t0 = time.time()
        ex = Exchange(srv.port, h.source_address(src.take(1)), timeout=10)
        ex.send([b"POST /api/pastes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n" + body], t0 + 10)
        ex.reader.join(10)  # no shutdown from our side: the server must answer and close
        took = time.time() - t0
        statuses = ex.statuses()
        ok = statuses == [400] and ex.closed_by_server and took < 2 and srv.alive()
        report(f"bare LF in chunk framing: {name}", ok,
               f"answers {statuses or 'none'}, {'closed' if ex.closed_by_server else 'open'} "
               f"after {took * 1000:.0f} ms")
        ex.sock.close()
# ---- abuse from the open internet ----

def keepalive(port, source):
    import http.client
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))


def get_on(conn, path, headers=None):
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    r.read()
    return r.status, r.getheader("Retry-After")


def multipart_body(items, boundary="faults-boundary"):
    out = []
    for i, data in enumerate(items):
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="f"; '
                   f'filename="part{i}.bin"\r\nContent-Type: application/octet-stream\r\n\r\n'
                   .encode() + data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def abuse(tools, tmp, src):
    srv = h.Vorlane(tools.vorlane, tmp, "abuse").start()
    pid = make_paste(srv, src, {"content": "the secret\n", "password": "correct horse"})

    # Guessing from one address, as fast as answers come: 5 a minute get a derivation.
    conn = keepalive(srv.port, h.source_address(src.take(1)))
    t0 = time.time()
    statuses = [get_on(conn, f"/api/pastes/{pid}", {"X-Paste-Password": f"guess{i}"})
                for i in range(40)]
    conn.close()
    derived = sum(1 for st, _ in statuses if st == 401)
    first429 = next((i for i, (st, _) in enumerate(statuses) if st == 429), None)
    retry = next((ra for st, ra in statuses if st == 429), None)
    ok = derived == 5 and first429 == 5 and retry is not None and int(retry) >= 1
    report("password guesses via API, one address", ok,
           f"40 guesses in {time.time() - t0:.1f} s: {derived} answered 401, first 429 at "
           f"guess {first429 + 1 if first429 is not None else 'none'} (Retry-After {retry}); "
           f"limit 5 per minute")

    # Rotating addresses: one guess from each of 300, 16 at a time. The paste's own bucket
    # (20 a minute over all clients) bounds the derivations; concurrent attempts may overshoot
    # it by the derivations under way.
    other = make_paste(srv, src, {"content": "another secret\n", "password": "battery staple"})
    base = src.take(300)
    results = []
    lock = threading.Lock()

    def guess(i):
        st, hd, _ = h.request(srv.port, "GET", f"/api/pastes/{other}",
                              headers={"X-Paste-Password": f"rot{i}"},
                              source=h.source_address(base + i))
        with lock:
            results.append((st, hd.get("Retry-After")))

    t0 = time.time()
    threads = []
    for i in range(300):
        t = threading.Thread(target=guess, args=(i,))
        t.start()
        threads.append(t)
        if len(threads) >= 16:
            threads.pop(0).join()
    for t in threads:
        t.join()
    took = time.time() - t0
    derived = sum(1 for st, _ in results if st == 401)
    limited = sum(1 for st, _ in results if st == 429)
    # The right password from yet another address is refused too until a token is back.
    st, hd, _ = h.request(srv.port, "GET", f"/api/pastes/{other}",
                          headers={"X-Paste-Password": "battery staple"},
                          source=h.source_address(src.take(1)))
    ok = derived <= 20 + 16 and derived + limited == 300 and st == 429
    report("password guesses via API, 300 rotating addresses", ok,
           f"{derived} answered 401 (derived), {limited} answered 429, in {took:.1f} s; bound "
           f"20 a minute per paste (+16 in flight); then the right password: {st} "
           f"(Retry-After {hd.get('Retry-After')})")

    # Misses from one address: 600 a minute, then every lookup by id is refused.
    alphabet = "23456789abcdefghjkmnpqrstuvwxyz"
    rnd = random.Random(7)
    conn = keepalive(srv.port, h.source_address(src.take(1)))
    t0 = time.time()
    misses = blocked = 0
    hit_after = None
    for _ in range(3000):
        guess_id = "".join(rnd.choice(alphabet) for _ in range(6))
        st, _ = get_on(conn, f"/api/pastes/{guess_id}")
        misses += st == 404
        blocked += st == 429
    hit_after, _ = get_on(conn, f"/raw/{make_paste(srv, src, {'content': 'public'})}")
    conn.close()
    took = time.time() - t0
    space = len(alphabet) ** 6
    per_sec = 600 / 60
    # The bucket refills at 10 a second while the run goes on.
    allowed = 600 + int(per_sec * took) + 1
    ok = misses <= allowed and misses + blocked == 3000 and hit_after == 429
    report("lookups that miss, one address", ok,
           f"3000 random ids in {took:.1f} s: {misses} answered 404 (bound {allowed}), {blocked} "
           f"429; an existing "
           f"id then: {hit_after}; walking {space:,} ids at {per_sec:.0f}/s takes "
           f"{space / per_sec / 86400 / 365:.1f} years per address (was about 15 hours)")

    # The delete form's misses come out of the lookup budget of the API's: guessed ids answer
    # 404 until it is spent, then 429.
    conn = keepalive(srv.port, h.source_address(src.take(1)))
    t0 = time.time()
    form_misses = form_blocked = 0
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    for _ in range(1500):
        guess_id = "".join(rnd.choice(alphabet) for _ in range(6))
        conn.request("POST", "/delete", body=f"id={guess_id}&token={'x' * 32}", headers=form)
        r = conn.getresponse()
        r.read()
        form_misses += r.status == 404
        form_blocked += r.status == 429
    took = time.time() - t0
    allowed = 600 + int(per_sec * took) + 1
    ok = form_misses <= allowed and form_misses + form_blocked == 1500
    report("delete form guesses that miss, one address", ok,
           f"1500 random ids posted in {took:.1f} s: {form_misses} answered 404 (bound {allowed}), "
           f"{form_blocked} 429")
    conn.close()

    # Can uploads from one address: 6 at once of 16 items of 1 MiB; 3 a minute are taken.
    body, hdrs = multipart_body([bytes([i]) * (1 << 20) for i in range(16)])
    upload_src = h.source_address(src.take(1))
    ups = []

    def upload():
        try:
            st, hd, _ = h.request(srv.port, "POST", "/api/pastes/can", body, hdrs,
                                  source=upload_src, timeout=60)
            got = (st, hd.get("Retry-After"))
        except OSError as e:  # a refusal may close the connection before the body is sent
            got = (type(e).__name__, None)
        with lock:
            ups.append(got)

    def db_bytes():
        return sum(os.path.getsize(p) for p in (srv.db, srv.db + "-wal") if os.path.exists(p))

    db_before = db_bytes()
    h.reset_peak(srv.pid)
    t0 = time.time()
    threads = [threading.Thread(target=upload) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - t0
    db_added = (db_bytes() - db_before) / (1 << 20)
    accepted = sum(1 for st, _ in ups if st == 201)
    # A refusal is answered before the body is read and the connection closed, so a client
    # still sending its 16 MiB may see the close first; one more upload that sends only its
    # head shows the answer itself.
    refused = sum(1 for st, _ in ups if st == 429 or isinstance(st, str))
    with socket.create_connection(("127.0.0.1", srv.port), timeout=10,
                                  source_address=(upload_src, 0)) as sock:
        head = (f"POST /api/pastes/can HTTP/1.1\r\nHost: x\r\nContent-Type: "
                f"{hdrs['Content-Type']}\r\nContent-Length: {len(body)}\r\n\r\n")
        sock.sendall(head.encode())
        answer = sock.recv(4096).decode("latin-1")
    status_line = answer.split("\r\n", 1)[0]
    retry = re.search(r"(?im)^retry-after: *(\d+)", answer)
    ok = (accepted == 3 and refused == 3 and " 429 " in status_line + " " and retry is not None
          and retry.group(1) == "20")
    report("can uploads, 6 at once from one address", ok,
           f"{accepted} answered 201, {refused} refused before their body "
           f"({', '.join(sorted(set(str(st) for st, _ in ups if st != 201)))}), in {took:.1f} s; "
           f"the next upload's head alone: {status_line!r}, Retry-After "
           f"{retry.group(1) if retry else None}; database +{db_added:.0f} MiB")

    # Browser-safety headers on every HTML route.
    st, _, b = h.request(srv.port, "POST", "/api/pastes/can", *multipart_body([b"x"]),
                         source=h.source_address(src.take(1)))
    can = json.loads(b)["id"]
    open_id = make_paste(srv, src, {"content": "open"})
    routes = ["/new", "/history", "/settings", f"/{open_id}", f"/{pid}", f"/unlock/{pid}",
              f"/can/{can}", "/nosuch", "/", "/static/", "/mine", "/delete"]
    missing = []
    for path in routes:
        st, hd, body_bytes = h.request(srv.port, "GET", path, source=h.source_address(src.take(1)))
        csp = hd.get("Content-Security-Policy", "")
        need = ["frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"]
        good = (all(n in csp for n in need) and "unsafe-inline" not in csp
                and hd.get("X-Content-Type-Options") == "nosniff"
                and hd.get("Referrer-Policy") == "no-referrer"
                and (b"<script>" not in body_bytes or "'sha256-" in csp))
        if not good:
            missing.append(f"{path} ({st})")
    report("CSP and safety headers on every HTML route", not missing and srv.alive(),
           f"{len(routes) - len(missing)} of {len(routes)} routes carry CSP (scripts by hash, "
           f"frame-ancestors/object-src/base-uri 'none'), nosniff and no-referrer"
           + (f"; missing: {', '.join(missing)}" if missing else ""))
    srv.stop()


# ---- memory per request ----

def open_from(port, source, rcvbuf=None, timeout=30):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def read_answer(sock):
    """Reads one whole answer (Content-Length framing), discarding the bytes; (status, bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            return 0, 0
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"(?im)^content-length: *(\d+)", head)
    want = int(m.group(1)) if m else 0
    have = len(rest)
    while have < want:
        got = sock.recv(1 << 20)
        if not got:
            break
        have += len(got)
    return status, have


class PeakWatch:
    """Samples the server's resident size while a scenario runs, for its peak above a baseline
    (VmHWM cannot be reset on every kernel, so the samples are the measure)."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop_flag = pid, rss_kib_safe(pid), False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_flag:
            self.peak = max(self.peak, rss_kib_safe(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.stop_flag = True
        self.thread.join()
        return max(self.peak, rss_kib_safe(self.pid))


def rss_kib_safe(pid):
    try:
        return h.rss_kib(pid)
    except (OSError, KeyError):
        return 0


def memory(tools, tmp, src):
    """Memory goals for a large paste's page and for hostile requests. The write grace is raised so
    that no client is cut by the write-rate limit while it is measured (that limit would bound the
    cost in time, not in size); every client comes from its own loopback address, so the
    per-address connection cap plays no part."""
    srv = h.Vorlane(tools.vorlane, tmp, "memory",
                    env={"VORLANE_WRITE_GRACE": "120", "VORLANE_ACCESS_LOG": "off",
                         # The pages shown whole, however large: the case the goals are about.
                         "VORLANE_PAGE_FULL_MAX_BYTES": "0", "VORLANE_PAGE_FULL_MAX_LINES": "0"}
                    ).start()
    mib = h.mib
    # 5 MiB of "/*\\n" in Go: every line one comment token; a 72 MB page before the gutter's line
    # links, 161 MB with them.
    big = make_paste(srv, src, {"content": "/*\n" * (5 * 1024 * 1024 // 3), "language": "go"})
    # About 10 MB of page from plain text.
    ten = make_paste(srv, src, {"content": ("x" * 99 + "\n") * 48_000})
    locked = make_paste(srv, src, {"content": "secret", "password": "right horse"})
    small = make_paste(srv, src, {"content": "hello\n"})

    def views(pid, n, **kw):
        """n concurrent views, each from its own address; the statuses and sizes seen."""
        got, lock = [], threading.Lock()

        def view():
            try:
                with open_from(srv.port, h.source_address(src.take(1)), timeout=120) as sock:
                    sock.sendall(h.raw_request("GET", f"/{pid}"))
                    res = read_answer(sock)
            except OSError as e:
                res = (type(e).__name__, 0)
            with lock:
                got.append(res)

        threads = [threading.Thread(target=view) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=180)
        return got

    # 20 concurrent views of the large page, from cold.
    idle = h.settle_rss(srv.pid)
    watch = PeakWatch(srv.pid)
    t0 = time.time()
    got = views(big, 20)
    peak = watch.stop()
    sizes = sorted(set(n for _, n in got))
    ok = all(st == 200 for st, _ in got) and peak < 500 * 1024
    report("memory: 20 concurrent views of the 5 MiB one-token paste's page", ok,
           f"peak {mib(peak):.0f} MiB resident (goal < 500 MB; idle {mib(idle):.0f} MiB), "
           f"{sum(1 for st, _ in got if st == 200)}/20 answered 200 in {time.time() - t0:.1f} s, "
           f"page {sizes[-1] / 1e6:.1f} MB")

    # 20 clients that ask for the large page and never read.
    before = h.settle_rss(srv.pid)
    watch = PeakWatch(srv.pid)
    socks = []
    for _ in range(20):
        sock = open_from(srv.port, h.source_address(src.take(1)), rcvbuf=4096)
        sock.sendall(h.raw_request("GET", f"/{big}"))
        socks.append(sock)
    time.sleep(4)
    held = h.rss_kib(srv.pid)
    for sock in socks:
        sock.close()
    peak = watch.stop()
    report("memory: 20 clients of that page that never read", peak < 300 * 1024,
           f"peak {mib(peak):.0f} MiB resident, {mib(held):.0f} MiB after 4 s held (goal < 300 MB; "
           f"{mib(before):.0f} MiB before, the first views' freed memory partly still held)")

    def above_idle(name, goal_mb, run):
        base = h.settle_rss(srv.pid)
        watch = PeakWatch(srv.pid)
        detail = run()
        peak = watch.stop()
        added = (peak - base) * 1024 / 1e6
        report(f"memory: {name}", added < goal_mb and srv.alive(),
               f"+{added:.0f} MB above idle at the peak (goal < {goal_mb} MB; idle "
               f"{mib(base):.0f} MiB){detail}")

    # 100 slow readers of the 10 MB page: 4 KiB every 0.2 s each, for 5 s.
    def slow_readers():
        socks = []
        for _ in range(100):
            sock = open_from(srv.port, h.source_address(src.take(1)), rcvbuf=8192)
            sock.sendall(h.raw_request("GET", f"/{ten}"))
            socks.append(sock)
        taken = 0
        end = time.time() + 5
        while time.time() < end:
            for sock in socks:
                try:
                    taken += len(sock.recv(4096, socket.MSG_DONTWAIT))
                except BlockingIOError:
                    pass
            time.sleep(0.2)
        for sock in socks:
            sock.close()
        return f"; {taken / 1e6:.1f} MB read in 5 s by all"
    above_idle("100 slow readers of a 10 MB page", 100, slow_readers)

    # 20 JSON bodies of the largest length accepted, stopped 10 bytes short.
    def short_bodies():
        length = 31 << 20
        head = (f"POST /api/pastes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {length}\r\n\r\n").encode()
        chunk = b'{"content":"' + b"x" * ((1 << 20) - 12)
        socks = []
        for _ in range(20):
            sock = open_from(srv.port, h.source_address(src.take(1)))
            sock.sendall(head)
            left = length - 10
            while left > 0:
                part = chunk if left >= len(chunk) else chunk[:left]
                sock.sendall(part)
                left -= len(part)
                chunk = b"x" * (1 << 20)
            socks.append(sock)
        time.sleep(2)
        for sock in socks:
            sock.close()
        return f"; {len(socks)} bodies of {length:,} bytes less 10 held 2 s"
    above_idle("20 JSON bodies of 31 MiB stopped 10 bytes short", 100, short_bodies)

    # 300 header sections of 1 MB, unfinished (fields of 60 KB: a field value is capped at
    # 64 KiB), sent within the header time limit.
    def unfinished_headers():
        field = b"X-Pad: " + b"a" * 60_000 + b"\r\n"
        head = b"GET / HTTP/1.1\r\nHost: x\r\n" + field * 16
        socks = []
        for _ in range(300):
            try:
                sock = open_from(srv.port, h.source_address(src.take(1)))
                sock.sendall(head)
                socks.append(sock)
            except OSError:
                break
        time.sleep(1)
        for sock in socks:
            sock.close()
        return f"; {len(socks)} connections of {len(head):,} header bytes each"
    above_idle("300 unfinished 1 MB headers", 100, unfinished_headers)

    # An unlock form of 10 MB of "a&a&...", four times at once.
    def pair_form():
        body = b"a&" * 5_000_000
        got = []

        def post():
            st, _, _ = h.request(srv.port, "POST", f"/unlock/{locked}", body,
                                 {"Content-Type": "application/x-www-form-urlencoded"},
                                 source=h.source_address(src.take(1)), timeout=60)
            got.append(st)
        threads = [threading.Thread(target=post) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        return f"; 4 posts of {len(body):,} bytes at once, answered {sorted(got)}"
    above_idle("10 MB a&a&... unlock form", 100, pair_form)

    # 1 MB queries of "a&a&...", ten at once.
    def pair_queries():
        path = f"/{small}?" + "a&" * 500_000
        got = []

        def get():
            st, _, _ = h.request(srv.port, "GET", path, source=h.source_address(src.take(1)),
                                 timeout=60)
            got.append(st)
        threads = [threading.Thread(target=get) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        return f"; 10 requests of {len(path):,} bytes at once, answered {sorted(got)}"
    above_idle("1 MB ?a&a&... queries", 100, pair_queries)
    srv.stop()


# ---- spool budget ----


def spool_files(pid, directory):
    """(files, bytes on disk) of the server's open descriptors that lead into `directory`: its
    spooled bodies, which have no name there to list."""
    files, used = 0, 0
    fd_dir = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return 0, 0
    for fd in fds:
        try:
            target = os.readlink(f"{fd_dir}/{fd}")
            if not target.startswith(directory + "/"):
                continue
            st = os.stat(f"{fd_dir}/{fd}")
        except OSError:
            continue
        files += 1
        used += st.st_blocks * 512
    return files, used


def spool(tools, tmp, src):
    budget = 64 << 20
    spool_dir = os.path.join(tmp, "spool-tmpdir")
    os.makedirs(spool_dir)
    srv = h.Vorlane(tools.vorlane, tmp, "spool",
                    env={"TMPDIR": spool_dir, "VORLANE_SPOOL_BYTES": str(budget)}).start()
    # 5 addresses x 60 JSON bodies of 1 MiB, each stopped 10 bytes short (within the cap of 64
    # connections per address): 300 MiB offered against 64 MiB (16 MiB per address, 56 MiB for
    # bodies beyond 256 KiB, the first 256 KiB of each in memory).
    addrs, per_addr, length, creates = 5, 60, 1 << 20, 20
    base = src.take(addrs + creates)
    head = (f"POST /api/pastes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()
    body = b'{"content":"' + b"x" * (length - 22)
    peak = [0, 0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            files, used = spool_files(srv.pid, spool_dir)
            peak[0], peak[1] = max(peak[0], files), max(peak[1], used)
            time.sleep(0.02)
    sampler = threading.Thread(target=sample)
    sampler.start()
    socks, lock = [], threading.Lock()

    def upload(i):
        sock = open_from(srv.port, h.source_address(base + i % addrs))
        try:
            sock.sendall(head + body)
        except OSError:
            pass
        with lock:
            socks.append(sock)
    t0 = time.time()
    threads = [threading.Thread(target=upload, args=(i,)) for i in range(addrs * per_addr)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    time.sleep(0.5)
    refused, held = 0, 0
    for sock in socks:
        sock.settimeout(0.2)
        try:
            data = sock.recv(4096)
            refused += data.startswith(b"HTTP/1.1 503 ") and b"Retry-After: 5\r\n" in data
        except socket.timeout:
            held += 1
        except OSError:
            pass
    during = spool_files(srv.pid, spool_dir)
    # Ordinary creates from addresses of their own while the budget is held.
    codes, slowest = [], 0.0
    for i in range(creates):
        t1 = time.time()
        st, _, _ = h.request(srv.port, "POST", "/api/pastes", b'{"content":"meanwhile"}',
                             {"Content-Type": "application/json"},
                             source=h.source_address(base + addrs + i), timeout=10)
        slowest = max(slowest, time.time() - t1)
        codes.append(st)
    offered = time.time() - t0
    for sock in socks:
        sock.close()
    time.sleep(1)
    after = spool_files(srv.pid, spool_dir)
    left = os.listdir(spool_dir)
    done.set()
    sampler.join()
    ok = (peak[1] <= budget and refused > 0 and held > 0 and refused + held == len(socks)
          and codes == [201] * creates and after == (0, 0) and not left and srv.alive())
    report(f"spool: {len(socks)} unfinished 1 MiB bodies, {addrs} addresses", ok,
           f"TMPDIR peak {peak[1] / 2**20:.1f} MiB in {peak[0]} files, with 256 KiB of each body "
           f"in memory {(peak[1] + peak[0] * (256 << 10)) / 2**20:.1f} MiB (bound "
           f"{budget >> 20} MiB; {during[1] / 2**20:.1f} MiB held after {offered:.1f} s); {held} "
           f"held, {refused} 503; {codes.count(201)} of {creates} creates meanwhile 201, slowest "
           f"{slowest * 1000:.0f} ms; after the clients left {after[0]} files, {len(left)} "
           f"names in TMPDIR")
    srv.stop()
# ---- ids no record can have ----

BAD_ID_PATHS = ["/api/pastes/{}", "/raw/{}", "/{}", "/unlock/{}", "/api/cans/{}", "/can/{}",
                "/api/cans/abcdefgh/items/{}"]


def bad_ids(tools, tmp, src):
    sys.path.insert(0, os.path.join(h.ROOT, "tests"))
    import pg_server
    pg = pg_server.PgServer().start()
    try:
        for engine in ("sqlite", "postgres"):
            env = {"VORLANE_ACCESS_LOG": "off"}  # the log then holds the error log alone
            if engine == "postgres":
                env["VORLANE_DB"] = pg_server.fresh_database(pg.url())
            srv = h.Vorlane(tools.vorlane, tmp, f"badids-{engine}", env=env).start()
            try:
                bad_ids_on(srv, engine, src)
            finally:
                srv.stop()
    finally:
        pg.stop()


def bad_ids_on(srv, engine, src):
    n = 1500
    rnd = random.Random(5)
    time.sleep(0.2)  # the start lines are out
    lines_before = len(srv.read_log().splitlines())
    conn = keepalive(srv.port, h.source_address(src.take(1)))
    statuses = []
    t0 = time.time()
    for i in range(n):
        # NUL or an invalid UTF-8 byte somewhere in an otherwise plain id.
        chars = [rnd.choice("23456789abcdefghjkmnpqrstuvwxyz") for _ in range(rnd.choice((6, 8)))]
        chars.insert(rnd.randrange(len(chars) + 1), rnd.choice(("%00", "%FF", "%C3%28", "%80")))
        st, _ = get_on(conn, BAD_ID_PATHS[i % len(BAD_ID_PATHS)].format("".join(chars)))
        statuses.append(st)
    took = time.time() - t0
    conn.close()
    time.sleep(0.3)  # let any error line reach the file
    added = len(srv.read_log().splitlines()) - lines_before
    found = statuses.count(404)
    limited = statuses.count(429)
    other = n - found - limited
    first_429 = statuses.index(429) if limited else n
    # 600 misses a minute per address, refilled at 10 a second while the run goes on.
    allowed = 600 + int(10 * took) + 1
    ok = (other == 0 and 500 not in statuses and added == 0 and found <= allowed
          and first_429 >= 600 and statuses[-1] == 429 and srv.alive())
    report(f"ids with NUL or invalid UTF-8 ({engine})", ok,
           f"{n:,} in {took:.1f} s from one address: {found} answered 404 (bound {allowed}), "
           f"{limited} 429 (the first at request {first_429 + 1}), {other} other "
           f"({statuses.count(500)} 500); error log +{added} lines (bound 0)")
# ---- stalled readers of large pastes ----

def large_text(seed, size=5_000_000):
    """About `size` bytes of plain text lines, different for each seed."""
    line = f"{seed:06d} the quick brown fox jumps over the lazy dog, again and again\n"
    return (line * (size // len(line) + 1))[:size]


def stalled_reader(port, source, path, headers=None):
    """A connection that asks for `path` with a small receive buffer and never reads."""
    sock = open_from(port, source, rcvbuf=4096)
    sock.sendall(h.raw_request("GET", path, headers=headers))
    return sock


def first_status(sock, timeout=10):
    """The status of the answer that has begun on `sock` (peeked at, not taken); 0 if none."""
    sock.settimeout(timeout)
    try:
        head = sock.recv(64, socket.MSG_PEEK)
    except OSError:
        return 0
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return int(m.group(1)) if m else 0


def readers(tools, tmp, src):
    """Stalled readers of large pastes cost the content once, not once each. The write grace is
    raised so that the write-rate limit, which bounds a stalled reader in time, cuts none while
    memory is measured; readers come from several loopback addresses (at most 50 from each,
    under the per-address connection cap), and every read finds its paste, so the limit on
    lookups that miss plays no part."""
    srv = h.Vorlane(tools.vorlane, tmp, "readers",
                    env={"VORLANE_WRITE_GRACE": "120", "VORLANE_ACCESS_LOG": "off"}).start()
    one = make_paste(srv, src, {"content": large_text(0)})
    forms = [(f"/raw/{one}", None), (f"/api/pastes/{one}", None),
             (f"/raw/{one}", {"Accept-Encoding": "gzip"}),
             (f"/api/pastes/{one}", {"Accept-Encoding": "gzip"})]

    def hold(paths_headers, addresses, settle=3):
        """Opens a stalled reader for each (path, headers), spread over `addresses` sources; the
        resident size's peak and its level once they are held, and the statuses begun."""
        base = h.settle_rss(srv.pid)
        watch = PeakWatch(srv.pid)
        socks = []
        for i, (path, headers) in enumerate(paths_headers):
            socks.append(stalled_reader(srv.port, addresses[i % len(addresses)], path, headers))
        time.sleep(settle)
        held = rss_kib_safe(srv.pid)
        peak = watch.stop()
        statuses = [first_status(sock) for sock in socks]
        for sock in socks:
            sock.close()
        return base, peak, held, statuses

    def figure(base, peak, held, statuses, goal):
        up = (held - base) * 1024 / 1e6
        top = (peak - base) * 1024 / 1e6
        ok200 = statuses.count(200)
        return (up < goal and ok200 == len(statuses),
                f"+{up:.0f} MB held, +{top:.0f} MB at the peak (goal < {goal} MB; idle "
                f"{h.mib(base):.0f} MiB), {ok200}/{len(statuses)} answered 200")

    # 400 of one paste, from 8 addresses, in its four shared forms.
    addresses = [h.source_address(src.take(1)) for _ in range(8)]
    base, peak, held, statuses = hold([forms[i % 4] for i in range(400)], addresses)
    ok, fig = figure(base, peak, held, statuses, 100)
    report("readers: 400 stalled readers of one 5 MB paste", ok and srv.alive(), fig)

    # 50 of 50 different pastes, raw, one each.
    many = [make_paste(srv, src, {"content": large_text(i)}) for i in range(1, 51)]
    addresses = [h.source_address(src.take(1)) for _ in range(5)]
    base, peak, held, statuses = hold([(f"/raw/{pid}", None) for pid in many], addresses)
    ok, fig = figure(base, peak, held, statuses, 300)
    report("readers: 50 stalled readers of 50 different 5 MB pastes", ok and srv.alive(), fig)
    srv.stop()

    # A budget of 20 MB: four stalled answers of 5 MB take it; the readers after them are
    # refused before anything is read for them, and served again once the held answers end.
    srv = h.Vorlane(tools.vorlane, tmp, "readers",
                    env={"VORLANE_WRITE_GRACE": "120", "VORLANE_ACCESS_LOG": "off",
                         "VORLANE_ANSWER_BUDGET": "20000000"}).start()
    addresses = [h.source_address(src.take(1)) for _ in range(5)]
    socks = []
    for i, pid in enumerate(many[:10]):
        socks.append(stalled_reader(srv.port, addresses[i % 5], f"/raw/{pid}"))
        time.sleep(0.2)
    statuses = [first_status(sock) for sock in socks]
    st, hdrs, _ = h.request(srv.port, "GET", f"/api/pastes/{many[20]}",
                            source=h.source_address(src.take(1)))
    retry = hdrs.get("Retry-After")
    for sock in socks:
        sock.close()
    time.sleep(0.5)
    st_after, _, _ = h.request(srv.port, "GET", f"/raw/{many[20]}",
                               source=h.source_address(src.take(1)))
    refused = statuses.count(503)
    ok = (statuses.count(200) == 4 and refused == 6 and (st, retry) == (503, "1")
          and st_after == 200 and srv.alive())
    report("readers: answers beyond a 20 MB answer budget", ok,
           f"10 stalled readers of 5 MB: {statuses.count(200)} answered 200, {refused} 503; "
           f"a read beside them {st} (Retry-After {retry}); once they closed {st_after} "
           f"(goal: 4, 6, 503 with Retry-After 1, then 200)")
    srv.stop()


# ---- large cans ----

def can_body_file(tmp, name, files, size):
    """Writes a multipart can body of `files` files of `size` bytes each to a file in `tmp`; its
    path and Content-Type. Each file's bytes differ, so none compresses into another."""
    boundary = "faults-can-boundary"
    path = os.path.join(tmp, name)
    block = bytes(random.Random(1).getrandbits(8) for _ in range(1 << 16))
    with open(path, "wb") as f:
        for i in range(files):
            f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="files"; '
                    f'filename="f{i}.bin"\r\nContent-Type: application/octet-stream\r\n\r\n'
                    .encode())
            left = size
            while left > 0:
                piece = block[:min(left, len(block))]
                f.write(bytes([i]) + piece[1:] if left == size else piece)
                left -= len(piece)
            f.write(b"\r\n")
        f.write(f"--{boundary}--\r\n".encode())
    return path, f"multipart/form-data; boundary={boundary}"


def send_can(port, path, ctype, source, result, timeout=300):
    """Posts the body in file `path` as a can from `source`; appends (status, seconds, body) to
    `result`."""
    t0 = time.time()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as sock:
            sock.sendall((f"POST /api/pastes/can HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}"
                          f"\r\nContent-Length: {os.path.getsize(path)}\r\nConnection: close"
                          f"\r\n\r\n").encode())
            with open(path, "rb") as f:
                sock.sendfile(f)
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else 0
        result.append((status, time.time() - t0, answer.split(b"\r\n\r\n", 1)[-1]))
    except OSError as e:
        result.append((type(e).__name__, time.time() - t0, b""))


def big_can(tools, tmp, src):
    """A 400 MB can beside creates: the creates' p99 and the server's memory. The can is
    uploaded once alone first, for its time and so that the second one meets warm caches."""
    srv = h.Vorlane(tools.vorlane, tmp, "bigcan", env={"VORLANE_ACCESS_LOG": "off"}).start()
    path, ctype = can_body_file(tmp, "bigcan.body", 16, 25_000_000)
    mb = os.path.getsize(path) / 1e6
    alone = []
    send_can(srv.port, path, ctype, h.source_address(src.take(1)), alone)
    log(f"bigcan: {mb:.0f} MB can alone: {alone[0][0]} in {alone[0][1]:.1f} s")
    create = h.raw_request("POST", "/api/pastes", json.dumps({"content": "beside " * 146}),
                           {"Content-Type": "application/json"})
    quiet = tools.loadgen("load", srv.port, create, 16, 3, spread=src.take(100_000), rotate=5)
    base = h.settle_rss(srv.pid)
    watch = PeakWatch(srv.pid)
    beside = []
    up = threading.Thread(target=send_can,
                          args=(srv.port, path, ctype, h.source_address(src.take(1)), beside))
    up.start()
    load = tools.loadgen("load", srv.port, create, 16, max(3.0, alone[0][1]),
                         spread=src.take(200_000), rotate=5)
    up.join()
    peak = watch.stop()
    rise = (peak - base) * 1024 / 1e6
    spool_mb = 256 * 1024 / 1e6  # the spool's memory part; the rest of a body is in its file
    status, took, _ = beside[0]
    ok = (status == 201 and alone[0][0] == 201 and load["p99_ms"] < 100 and
          rise < 32 + spool_mb and load["statuses"].get("201", 0) == load["answers"] > 0
          and srv.alive())
    report("bigcan: creates beside a 400 MB can", ok,
           f"{mb:.0f} MB can answered {status} in {took:.1f} s ({alone[0][1]:.1f} s alone); "
           f"creates {load['rate']:,.0f}/s, p50 {load['p50_ms']:.1f} ms, p99 "
           f"{load['p99_ms']:.1f} ms (limit 100; {quiet['p99_ms']:.1f} ms without the can), "
           f"{load['answers'] - load['statuses'].get('201', 0)} not 201; RSS +{rise:.1f} MB at "
           f"the peak (limit {32 + spool_mb:.2f} MB: 32 plus the spool's memory part; "
           f"{h.mib(base):.0f} MiB before)")
    srv.stop()
    os.remove(path)


def can_delete(tools, tmp, src):
    """Deleting a large can: its time, and what it costs the creates queued behind it (their
    slowest shows a write that holds the writer; their p99 hides it among thousands)."""
    srv = h.Vorlane(tools.vorlane, tmp, "candelete", env={"VORLANE_ACCESS_LOG": "off"}).start()
    path, ctype = can_body_file(tmp, "candelete.body", 16, 25_000_000)
    mb = os.path.getsize(path) / 1e6
    cans = []
    for _ in range(2):
        sent = []
        send_can(srv.port, path, ctype, h.source_address(src.take(1)), sent)
        if sent[0][0] != 201:
            report("candelete: deleting 400 MB cans beside creates", False,
                   f"the can upload answered {sent[0][0]}")
            srv.stop()
            os.remove(path)
            return
        cans.append(json.loads(sent[0][2]))
    os.remove(path)
    create = h.raw_request("POST", "/api/pastes", json.dumps({"content": "beside " * 146}),
                           {"Content-Type": "application/json"})
    quiet = tools.loadgen("load", srv.port, create, 16, 3, spread=src.take(100_000), rotate=5)
    deletions = []

    def delete_both():
        for can, suffix in zip(cans, ["", "/redeem"]):
            time.sleep(1.0)
            t0 = time.time()
            st, _, _ = h.request(srv.port, "DELETE", f"/api/cans/{can['id']}{suffix}",
                                 headers={"X-Deletion-Token": can["deletion_token"]},
                                 source=h.source_address(src.take(1)), timeout=60)
            deletions.append((st, time.time() - t0))

    deleter = threading.Thread(target=delete_both)
    deleter.start()
    load = tools.loadgen("load", srv.port, create, 16, 3.5, spread=src.take(200_000), rotate=5)
    deleter.join()
    gone = all(h.request(srv.port, "GET", f"/api/cans/{c['id']}")[0] == 404 for c in cans)
    statuses = [st for st, _ in deletions]
    ok = (statuses == [200, 200] and gone and load["p99_ms"] < 100 and load["max_ms"] < 500 and
          load["statuses"].get("201", 0) == load["answers"] > 0 and srv.alive())
    report("candelete: deleting 400 MB cans beside creates", ok,
           f"two {mb:.0f} MB cans: marked deleted in {deletions[0][1] * 1000:.0f} ms, removed in "
           f"{deletions[1][1] * 1000:.0f} ms ({statuses}); creates {load['rate']:,.0f}/s, p50 "
           f"{load['p50_ms']:.1f} ms, p99 {load['p99_ms']:.1f} ms, max {load['max_ms']:.0f} ms "
           f"(limits 100 and 500; {quiet['p99_ms']:.1f} and {quiet['max_ms']:.0f} ms without the "
           f"deletions), "
           f"{load['answers'] - load['statuses'].get('201', 0)} not 201; "
           f"{'nothing' if gone else 'something'} of them served after")
def archives(tools, tmp, src):
    """"Download all" under a crowd: 20 clients at once ask for the archive of a 60 MB can of
    files that do not compress, each from its own address, half as zip and half as tar.gz, and
    each retries a 503 after its Retry-After (30 tries at most). At most two archives are made
    at a time, so the server's memory rises by what two builds (their items and archives) and
    the answers being sent hold, not by twenty; a can over the archive bound is refused 413
    before an item is read."""
    srv = h.Vorlane(tools.vorlane, tmp, "archives", env={"VORLANE_ACCESS_LOG": "off"}).start()
    made = {}
    def incompressible_body(name, files, size):
        # can_body_file's files repeat one block, which deflate shrinks to almost nothing.
        boundary = "faults-archive-boundary"
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            for i in range(files):
                f.write(f'--{boundary}\r\nContent-Disposition: form-data; name="files"; '
                        f'filename="f{i}.bin"\r\nContent-Type: application/octet-stream\r\n\r\n'
                        .encode() + os.urandom(size) + b"\r\n")
            f.write(f"--{boundary}--\r\n".encode())
        return path, f"multipart/form-data; boundary={boundary}"

    for name, files, size in (("fits", 3, 20_000_000), ("over", 3, 25_000_000)):
        path, ctype = incompressible_body(f"archives-{name}.body", files, size)
        got = []
        send_can(srv.port, path, ctype, h.source_address(src.take(1)), got)
        os.remove(path)
        made[name] = json.loads(got[0][2])["id"] if got[0][0] == 201 else None
    if not all(made.values()):
        report("archives: 20 clients of a 60 MB can's archive", False, f"cans not made: {made}")
        srv.stop()
        return

    def fetch(fmt, out):
        tries, t0 = 0, time.time()
        while tries < 30:
            tries += 1
            conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60,
                                              source_address=(h.source_address(src.take(1)), 0))
            try:
                conn.request("GET", f"/api/cans/{made['fits']}/archive?format={fmt}")
                resp = conn.getresponse()
                body = resp.read()
                retry = resp.getheader("Retry-After")
            except OSError as e:
                out.append((type(e).__name__, tries, 0, time.time() - t0))
                return
            finally:
                conn.close()
            if resp.status != 503 or retry is None:
                out.append((resp.status, tries, len(body), time.time() - t0))
                return
            time.sleep(int(retry))
        out.append((503, tries, 0, time.time() - t0))

    base = h.settle_rss(srv.pid)
    watch = PeakWatch(srv.pid)
    got, t0 = [], time.time()
    threads = [threading.Thread(target=fetch, args=("zip" if i % 2 else "tar.gz", got))
               for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    took = time.time() - t0
    peak = watch.stop()
    rise = (peak - base) * 1024 / 1e6
    over = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    over.request("GET", f"/api/cans/{made['over']}/archive")
    refused = over.getresponse()
    refused.read()
    over.close()
    ok200 = [g for g in got if g[0] == 200]
    sizes = sorted(set(g[2] for g in ok200))
    # Two builds hold at most about 3 x 64 MiB each (zip); the rest is answers being sent.
    ok = (len(ok200) == 20 and rise < 600 and refused.status == 413 and srv.alive()
          and all(n > 60_000_000 for n in sizes))
    report("archives: 20 clients of a 60 MB can's archive", ok,
           f"{len(ok200)}/20 answered 200 in {took:.1f} s after {sum(g[1] for g in got)} tries "
           f"(503 and retry while two are made); archives {sizes[0] / 1e6 if sizes else 0:.1f}-"
           f"{sizes[-1] / 1e6 if sizes else 0:.1f} MB; RSS +{rise:.0f} MB at the peak (goal "
           f"< 600 MB, 20 unbounded builds would take 2.4 GB; {h.mib(base):.0f} MiB before); a 75 MB can answered {refused.status}")
    srv.stop()


def can_kill(tools, tmp, src, runs=3):
    """kill -9 while a 400 MB can is being written, at a random moment after its first items
    are in: the can is left pending, nothing of it is served after the restart, and the restart
    removes its rows."""
    srv = h.Vorlane(tools.vorlane, tmp, "cankill", env={"VORLANE_ACCESS_LOG": "off"})
    path, ctype = can_body_file(tmp, "cankill.body", 16, 25_000_000)
    rng = random.Random(os.getpid())
    failures, seen = [], []
    for run in range(runs):
        srv.start()
        result = []
        up = threading.Thread(target=send_can,
                              args=(srv.port, path, ctype, h.source_address(src.take(1)), result))
        up.start()
        can, items, deadline = None, 0, time.time() + 120
        while can is None and time.time() < deadline:
            db = sqlite3.connect(srv.db, timeout=5)
            row = db.execute("SELECT c.id, COUNT(p.id) FROM paste_cans c JOIN pastes p ON "
                             "p.can_id = c.id WHERE c.pending_at IS NOT NULL GROUP BY c.id"
                             ).fetchone()
            db.close()
            if row and row[1] >= 1:
                can = row[0]
            else:
                time.sleep(0.005)
        time.sleep(rng.uniform(0, 1.5))
        srv.kill9()
        up.join()
        db = sqlite3.connect(srv.db)
        left = db.execute("SELECT COUNT(*) FROM pastes WHERE can_id = ?", (can,)).fetchone()[0]
        pending = db.execute("SELECT COUNT(*) FROM paste_cans WHERE id = ? AND pending_at IS NOT "
                             "NULL", (can,)).fetchone()[0]
        ids = [r[0] for r in db.execute("SELECT id FROM pastes WHERE can_id = ?", (can,))]
        db.close()
        srv.start()
        served = [h.request(srv.port, "GET", f"/api/cans/{can}")[0]]
        served += [h.request(srv.port, "GET", f"/api/pastes/{i}")[0] for i in ids]
        served += [h.request(srv.port, "GET", f"/api/cans/{can}/items/{i}")[0] for i in ids]
        gone_at = time.time() + 10
        while time.time() < gone_at:
            db = sqlite3.connect(srv.db, timeout=5)
            rest = db.execute("SELECT (SELECT COUNT(*) FROM paste_cans WHERE id = ?) + "
                              "(SELECT COUNT(*) FROM pastes WHERE can_id = ?)",
                              (can, can)).fetchone()[0]
            db.close()
            if rest == 0:
                break
            time.sleep(0.05)
        db = sqlite3.connect(srv.db)
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        db.close()
        srv.stop()
        seen.append(f"{left} items")
        if can is None or not pending or any(st != 404 for st in served) or rest or \
                integrity != "ok":
            failures.append(f"run {run}: can {can} pending {pending}, {left} items, answers "
                            f"{sorted(set(served))}, {rest} rows left, integrity {integrity}")
        log(f"cankill run {run + 1}/{runs}: killed with {left} of 16 items in, answers "
            f"{sorted(set(served))}, rows left after restart {rest}")
    report("cankill: kill -9 while a 400 MB can is written", not failures,
           f"{runs} kills with {', '.join(seen)} written: " +
           ("never served (404), removed at restart, integrity ok" if not failures
            else "; ".join(failures)))
    os.remove(path)


def pg_pool(tools, tmp, src):
    """Four can uploads at once on a pool of 4 connections while plain reads go on; the server
    syncs its log as a production one does, so that each step's commit waits for the disk."""
    pg = pg_server.PgServer(durable=True).start()
    try:
        url = pg_server.fresh_database(pg.url())
        srv = h.Vorlane(tools.vorlane, tmp, "pgpool",
                        env={"VORLANE_DB": url, "VORLANE_DB_CONNECTIONS": "4",
                             "VORLANE_ACCESS_LOG": "off"}).start()
        pid = make_paste(srv, src, {"content": "read me\n"})
        path, ctype = can_body_file(tmp, "pgpool.body", 10, 10_000_000)
        read = h.raw_request("GET", f"/api/pastes/{pid}")
        results = []
        ups = [threading.Thread(target=send_can, args=(srv.port, path, ctype,
                                                       h.source_address(src.take(1)), results))
               for _ in range(4)]
        t0 = time.time()
        for t in ups:
            t.start()
        reads = []
        # Reads in rounds of 2 s for as long as any upload runs (bounded by the uploads' timeout).
        while any(t.is_alive() for t in ups) and time.time() - t0 < 300:
            reads.append(tools.loadgen("load", srv.port, read, 8, 2, spread=src.take(8)))
        for t in ups:
            t.join()
        took = max(sec for _, sec, _ in results)
        answers = sum(r["answers"] for r in reads)
        good = sum(r["statuses"].get("200", 0) for r in reads)
        p99 = max((r["p99_ms"] for r in reads), default=0.0)
        cans = sorted(str(st) for st, _, _ in results)
        # Every can whole: its items' sizes add up to what was sent.
        sizes = []
        for st, _, body in results:
            if st == 201:
                listed = json.loads(h.request(srv.port, "GET",
                                              f"/api/cans/{json.loads(body)['id']}")[2])
                sizes.append(sum(i["size"] for i in listed["items"]))
        ok = (cans == ["201"] * 4 and sizes == [10 * 10_000_000] * 4 and answers > 0
              and good == answers and p99 < 250 and srv.alive())
        report("pgpool: 4 can uploads on 4 connections", ok,
               f"cans {cans} ({os.path.getsize(path) / 1e6:.0f} MB each, items of "
               f"{sum(sizes) / 1e6:.0f} MB in all listed), the last answered after {took:.1f} s; "
               f"reads beside them: {answers:,} answered, {answers - good} not 200, worst 2 s "
               f"round's p99 {p99:.1f} ms (limit 250 ms)")
        srv.stop()
        os.remove(path)
    finally:
        pg.stop()


# ---- the language of uploads ----

def upload_guess(tools, tmp, src):
    """The language of an upload that names none is guessed from the start of its content only: a
    5 MB upload costs what the same upload named notes.txt (never guessed) does, within 10 ms
    (guessing the whole of it added 32 ms to the code lines' median and 20 ms to the one line's),
    whether its lines are short or it is one line."""
    srv = h.Vorlane(tools.vorlane, tmp, "guess").start()
    unit = ("#include <stdio.h>\nstatic int count(const char *s) { return s[0] == ' '; }\n"
            "SELECT id FROM t WHERE id = 1;\ndef f(x):\n    return x + 1\n")
    size = 5_000_000
    kinds = {"code lines": (unit * (size // len(unit) + 1))[:size].encode(),
             "one line": ("SELECT a FROM b; " * (size // 17 + 1))[:size].encode()}
    base = src.take(100)
    n = 0
    try:
        for kind, body in kinds.items():
            took = {"named": [], "unnamed": []}
            languages = {}
            for _ in range(10):
                for how, query in (("named", "?title=notes.txt"), ("unnamed", "")):
                    t0 = time.perf_counter()
                    status, _, out = h.request(srv.port, "POST", "/" + query, body,
                                               {"Accept": "application/json"},
                                               h.source_address(base + n), timeout=60)
                    took[how].append(time.perf_counter() - t0)
                    n += 1
                    if status != 201:
                        languages[how] = f"status {status}"
                        continue
                    with sqlite3.connect(srv.db) as db:
                        languages[how] = db.execute("SELECT language FROM pastes WHERE id = ?",
                                                    (json.loads(out)["id"],)).fetchone()[0]
            named = sorted(took["named"])[5] * 1000
            unnamed = sorted(took["unnamed"])[5] * 1000
            ok = (unnamed <= named + 10 and languages.get("named") == "text"
                  and languages.get("unnamed") not in (None, "text") and srv.alive())
            report(f"guessed 5 MB uploads: {kind}", ok,
                   f"median {unnamed:.0f} ms unnamed ({languages.get('unnamed')}) vs "
                   f"{named:.0f} ms named ({languages.get('named')})")
    finally:
        srv.stop()
def db_full(tools, tmp, src):
    for engine in ("sqlite", "postgres"):
        pg = pg_server.PgServer().start() if engine == "postgres" else None
        try:
            db_full_on(tools, tmp, src, engine, pg_server.fresh_database(pg.url()) if pg else None)
        finally:
            if pg:
                pg.stop()


def db_full_on(tools, tmp, src, engine, url):
    """Creates at full speed into a database with little room left: how far past the bound the
    database ends, and whether anything but creates noticed."""
    name = f"dbfull-{engine}"
    env = {"VORLANE_ACCESS_LOG": "off"} | ({"VORLANE_DB": url} if url else {})
    probe = h.Vorlane(tools.vorlane, tmp, name, env=env).start()
    base = json.loads(h.request(probe.port, "GET", "/api/health")[2])
    probe.stop()
    # The empty database's size, as the server measures it, comes from a run with a bound.
    env["VORLANE_MAX_DB_BYTES"] = str(1 << 40)
    probe = h.Vorlane(tools.vorlane, tmp, name, env=env).start()
    empty = json.loads(h.request(probe.port, "GET", "/api/health")[2])["db_bytes"]
    probe.stop()
    bound = empty + (8 << 20)
    env["VORLANE_MAX_DB_BYTES"] = str(bound)
    srv = h.Vorlane(tools.vorlane, tmp, name, env=env).start()
    kept = json.loads(h.request(srv.port, "POST", "/api/pastes", {"content": "kept"},
                                source=h.source_address(src.take(1)))[2])
    # Bytes that do not compress: PostgreSQL compresses what it stores, and a database that grows
    # by a tenth of what creates count would not fill within the run.
    content = base64.b64encode(random.Random(7).randbytes(3072)).decode()
    create = h.raw_request("POST", "/api/pastes", json.dumps({"content": content}),
                           {"Content-Type": "application/json"})
    reads = []

    def read_meanwhile():
        t_end = time.time() + 8
        while time.time() < t_end:
            reads.append(h.request(srv.port, "GET", f"/api/pastes/{kept['id']}",
                                   source=h.source_address(src.take(1)))[0])
            time.sleep(0.05)

    reader = threading.Thread(target=read_meanwhile)
    reader.start()
    load = tools.loadgen("load", srv.port, create, 16, 8, spread=src.take(200_000), rotate=5)
    reader.join()
    time.sleep(6)  # one measurement after the load
    health = json.loads(h.request(srv.port, "GET", "/api/health")[2])
    deleted = h.request(srv.port, "DELETE", f"/api/pastes/{kept['id']}/redeem",
                        headers={"X-Deletion-Token": kept["deletion_token"]},
                        source=h.source_address(src.take(1)))[0]
    statuses = load["statuses"]
    created, full = statuses.get("201", 0), statuses.get("507", 0)
    other = load["answers"] - created - full
    over = health["db_bytes"] - bound
    ok = (created > 0 and full > 0 and other == 0 and over < (2 << 20) and
          health["storage_full"] and reads and set(reads) == {200} and deleted == 200 and
          "storage_full" not in base and srv.alive())
    report(f"dbfull: creates into a full database ({engine})", ok,
           f"empty {empty / 1e6:.2f} MB, bound {bound / 1e6:.2f} MB: {created:,} created then "
           f"{full:,} answered 507 ({other} other) at {load['rate']:,.0f}/s, p99 "
           f"{load['p99_ms']:.1f} ms; measured after: {health['db_bytes'] / 1e6:.2f} MB, "
           f"{over / 1e6:+.2f} MB past the bound (limit +2 MB); {len(reads)} reads meanwhile "
           f"{sorted(set(reads))}, delete {deleted}")
    srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(h.ROOT, "build", "bench"))
    ap.add_argument("--only",
                    default="crash,slow,hostile,protected,limiter,stalled,wrongpw,idle,barelf,memory,"
                            "abuse,spool,badids,readers,bigcan,candelete,cankill,pgpool,rawpw,"
                            "guess,archives,dbfull")
    ap.add_argument("--crash-runs", type=int, default=20)
    args = ap.parse_args()
    tools = h.Tools(args.build)
    tmp = h.make_tmp("vorlane-faults-")
    tools.tmp = tmp
    h.raise_fd_limit()
    src = h.Sources()
    wanted = args.only.split(",")
    t0 = time.time()
    if "crash" in wanted:
        crash(tools, tmp, src, args.crash_runs)
    if "slow" in wanted:
        slow_clients(tools, tmp, src)
    if "hostile" in wanted:
        hostile(tools, tmp, src)
    if "protected" in wanted:
        protected(tools, tmp, src)
    if "limiter" in wanted:
        limiter(tools, tmp, src)
    if "stalled" in wanted:
        stalled_uploads(tools, tmp, src)
    if "wrongpw" in wanted:
        wrong_passwords(tools, tmp, src)
    if "idle" in wanted:
        idle_flood(tools, tmp, src)
    if "barelf" in wanted:
        bare_lf(tools, tmp, src)
    if "memory" in wanted:
        memory(tools, tmp, src)
    if "abuse" in wanted:
        abuse(tools, tmp, src)
    if "spool" in wanted:
        spool(tools, tmp, src)
    if "badids" in wanted:
        bad_ids(tools, tmp, src)
    if "readers" in wanted:
        readers(tools, tmp, src)
    if "bigcan" in wanted:
        big_can(tools, tmp, src)
    if "candelete" in wanted:
        can_delete(tools, tmp, src)
    if "cankill" in wanted:
        can_kill(tools, tmp, src)
    if "pgpool" in wanted:
        pg_pool(tools, tmp, src)
    if "rawpw" in wanted:
        wrong_passwords(tools, tmp, src, raw=True)
    if "guess" in wanted:
        upload_guess(tools, tmp, src)
    if "archives" in wanted:
        archives(tools, tmp, src)
    if "dbfull" in wanted:
        db_full(tools, tmp, src)
    failed = RESULTS.count(False)
    print(f"faults: {len(RESULTS) - failed} passed, {failed} failed ({time.time() - t0:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
