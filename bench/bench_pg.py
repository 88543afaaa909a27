#!/usr/bin/env python3
"""The PostgreSQL series of `make bench`: the service on one PostgreSQL server with one, two and
four processes sharing it, the load spread evenly over them, beside PostgreSQL's own ceiling.

The server is Debian's PostgreSQL 15, started in a temporary directory (tests/pg_server.py) with
its syncs on, as a real one runs; it listens on a Unix socket only, and the Vorlane processes on
127.0.0.1. For each count of processes: creates (1 KiB), JSON reads, raw reads and the listing
(1,000 public pastes), each for --seconds at 64 connections in all, --rounds times, the median
round counting. The ceiling is pgbench running the create's INSERT, one per transaction, at the
same 64 connections. Figures are rates; the ratio of creates to the ceiling says how much of the
database's write rate the service keeps.

Usage: bench/bench_pg.py [--build build/bench] [--seconds 10] [--rounds 3]
"""

import argparse
import concurrent.futures
import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
import harness as h  # noqa: E402
import pg_server  # noqa: E402

CONNS = 64
PROCESSES = (1, 2, 4)
PGBENCH = "/usr/lib/postgresql/15/bin/pgbench"

# The create's INSERT as the service runs it, one per transaction.
INSERT_SCRIPT = """\\set n random(1, 1000000000)
INSERT INTO pastes (id, content, content_type, visibility, created_at, deletion_token)
VALUES (md5(:n::text || clock_timestamp()::text), repeat('x', 1024)::bytea, 'text/plain',
        'public', extract(epoch from now())::bigint, 'sha256:none')
ON CONFLICT (id) DO NOTHING;
"""


def log(msg):
    print(f"[bench-pg] {msg}", file=sys.stderr, flush=True)


def spread_load(tools, servers, req, seconds, src, expect, per_run):
    """loadgen against every server at once, CONNS split evenly; the summed rate."""
    conns = max(1, CONNS // len(servers))

    def one(s):
        return tools.loadgen("load", s.port, req, conns, seconds, threads=2,
                             spread=src.take(per_run), rotate=5)

    with concurrent.futures.ThreadPoolExecutor(len(servers)) as ex:
        results = list(ex.map(one, servers))
    bad = {}
    for r in results:
        for k, v in r.get("statuses", {}).items():
            if k != str(expect):
                bad[k] = bad.get(k, 0) + v
    return sum(r["rate"] for r in results), bad


def pgbench(socket_dir, db, seconds):
    """pgbench's rate of INSERT_SCRIPT on database `db` of the server listening in
    `socket_dir`."""
    script = os.path.join(socket_dir, "insert.sql")
    with open(script, "w") as f:
        f.write(INSERT_SCRIPT)
    r = subprocess.run([PGBENCH, "-n", "-f", script, "-c", str(CONNS), "-j", "8", "-T",
                        str(seconds), "-h", socket_dir, "-p", str(pg_server.PORT), "-U",
                        "postgres", db], capture_output=True, text=True, timeout=seconds + 120)
    if r.returncode != 0:
        raise SystemExit(f"pgbench failed: {r.stderr[-2000:]}")
    return float(re.search(r"tps = ([\d.]+)", r.stdout).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(h.ROOT, "build", "bench"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    secs = args.seconds
    tools = h.Tools(os.path.abspath(args.build))
    tmp = h.make_tmp("vorlane-bench-pg-")
    tools.tmp = tmp
    h.raise_fd_limit()
    src = h.Sources()
    per_run = int(100_000 * secs / 5) + 1000

    pg = pg_server.PgServer(durable=True).start()
    try:
        kib_text = ("The quick brown fox jumps over the lazy dog. " * 30)[:1023] + "\n"
        create_req = h.raw_request("POST", "/api/pastes", json.dumps({"content": kib_text}),
                                   {"Content-Type": "application/json"})
        rates = {}  # (figure, processes) -> [rate per round]
        notes = set()
        for n in PROCESSES:
            url = pg_server.fresh_database(pg.url())
            servers = [h.Vorlane(tools.vorlane, tmp, f"pg{n}-{i}", env={"VORLANE_DB": url}).start()
                       for i in range(n)]
            log(f"{n} process(es): seeding 1,000 public pastes")
            ids = []
            for i in range(1000):
                st, _, body = h.request(servers[0].port, "POST", "/api/pastes",
                                        {"content": f"public paste {i}\n" * 4,
                                         "title": f"listed {i}"},
                                        source=h.source_address(src.take(1)))
                if st != 201:
                    raise SystemExit(f"seeding: create answered {st}")
                ids.append(json.loads(body)["id"])
            reqs = {
                "create": (create_req, 201),
                "api": (h.raw_request("GET", f"/api/pastes/{ids[0]}"), 200),
                "raw": (h.raw_request("GET", f"/raw/{ids[0]}"), 200),
                "public": (h.raw_request("GET", "/api/public"), 200),
            }
            for rnd in range(args.rounds):
                log(f"{n} process(es), round {rnd + 1}/{args.rounds}")
                for key, (req, expect) in reqs.items():
                    rate, bad = spread_load(tools, servers, req, secs, src, expect, per_run)
                    rates.setdefault((key, n), []).append(rate)
                    if bad:
                        notes.add(f"{key} with {n}: unexpected answers {bad}")
            for s in servers:
                s.stop()
        # On the last series' database: its schema, and rows as many as the service's runs left.
        db = url.split("/")[3].split("?")[0]
        ceiling = [pgbench(pg.dir, db, secs) for _ in range(args.rounds)]
    finally:
        pg.stop()

    names = {"create": "POST /api/pastes (1 KiB)", "api": "GET /api/pastes/{id}",
             "raw": "GET /raw/{id}", "public": "GET /api/public (1,000 pastes)"}
    top = statistics.median(ceiling)
    print(f"\nPostgreSQL series ({secs} s x {args.rounds} rounds, {CONNS} connections in all; "
          "median rates)")
    print(f"{'':<34}" + "".join(f"{f'{n} process' + ('es' if n > 1 else ''):>14}"
                                for n in PROCESSES))
    for key, name in names.items():
        row = [statistics.median(rates[(key, n)]) for n in PROCESSES]
        print(f"{name:<34}" + "".join(f"{r:>14,.0f}" for r in row))
    print(f"{'pgbench INSERT (ceiling)':<34}{top:>14,.0f} tps")
    for n in PROCESSES:
        create = statistics.median(rates[("create", n)])
        print(f"creates with {n} of the ceiling: {create / top:.2f}" if top else "no ceiling")
    for note in sorted(notes):
        print(f"!! {note}")


if __name__ == "__main__":
    main()
