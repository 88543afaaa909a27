#!/usr/bin/env python3
"""Load benchmark of the service against ceilings measured in the same run (`make bench`).

Every figure is a ratio, because the machines are shared and noisy: creates against C loops doing
the same durable INSERT one per transaction and 100 per transaction (the group-commit ceiling),
reads against nginx answering a 13-byte body (the raw read also against a C loop doing its SELECT
and UPDATE, for information). The listing is measured quiet and while creates run at a steady
1,000/s; the paste page with and without "Accept-Encoding: gzip" (with the bytes each coding puts
on the wire), and the raw read also as a revalidation that If-None-Match answers 304. Each
measurement runs for --seconds at 64 connections, --rounds times, interleaved (so drift hits every
figure alike); the median round counts. Then memory: idle, under 10,000 idle keep-alive
connections, and the peak of 200 concurrent reads of a password-protected paste.

The access log's cost is measured apart: two servers seeded alike, one writing its access log to a
file (as a service manager captures standard output), one with the log off, under the same JSON
read load in every round.

Then the scale series (described above SCALE_SAMPLES): create, JSON and raw reads, the listing's
first page and a page 10,000 deep, and the 1,000-line page, on databases of 1,000, 100,000 and
1,000,000 pastes, as a table of ratios to the smallest size with each database's size and its
server's memory; it adds about a minute and a half at the default 3 s per figure. Finally the
micro-benchmarks.

Usage: bench/bench.py [--build build/bench] [--seconds 10] [--rounds 3] [--no-micro]
                      [--only load,scale,micro] [--scale-sizes 1000,100000,1000000]
                      [--scale-seconds 3]
A quick check that everything runs: --seconds 1 --rounds 1 --no-micro --scale-sizes 1000,100000
--scale-seconds 1 (about a minute).
"""

import argparse
import concurrent.futures
import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

CONNS = 64
# The steady create rate behind the listing figure measured while writes go on.
BACKGROUND_CREATES = 1000
# The body of every measured create.
KIB_TEXT = ("The quick brown fox jumps over the lazy dog. " * 30)[:1023] + "\n"
CREATE_REQ = h.raw_request("POST", "/api/pastes", json.dumps({"content": KIB_TEXT}),
                           {"Content-Type": "application/json"})


def spread_for(secs):
    """Loopback addresses to reserve for a run of `secs` seconds whose every request spends a
    token of a fresh address (creates, guesses): enough for 100,000 answers per second."""
    return int(100_000 * secs / 5) + 1000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def argon2_budget_mib():
    """The derivation gate's capacity times 64 MiB, computed as the service does."""
    cores = len(os.sched_getaffinity(0))
    by_cpu = max(1, (cores + 3) // 4)
    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    by_mem = max(1, phys // 4 // (64 << 20))
    return min(by_cpu, by_mem) * 64


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def create_many(port, src, pastes, workers=32):
    """Creates each paste body (a dict) from its own source address; returns the ids in order."""
    base = src.take(len(pastes))

    def one(i):
        st, _, body = h.request(port, "POST", "/api/pastes", pastes[i],
                                source=h.source_address(base + i))
        if st != 201:
            raise RuntimeError(f"seeding: create answered {st}: {body[:200]!r}")
        return json.loads(body)["id"]

    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        return list(ex.map(one, range(len(pastes))))


class Figure:
    def __init__(self, name, unit="req/s"):
        self.name = name
        self.unit = unit
        self.rounds = []
        self.notes = set()

    def add(self, r, expect=None):
        self.rounds.append(r)
        if expect is not None:
            other = {k: v for k, v in r.get("statuses", {}).items() if k != str(expect)}
            if other:
                self.notes.add(f"unexpected answers {other}")
        if r.get("non2xx"):
            self.notes.add(f"{r['non2xx']} non-2xx answers")
        if r.get("errors"):
            self.notes.add(f"{r['errors']} connection errors")
        # wrk's "Socket errors: connect 0, read 0, write 0, timeout 12", when any is not 0.
        if any(int(n) for n in re.findall(r"\d+", r.get("socket_errors", ""))):
            self.notes.add(r["socket_errors"].strip().lower())

    def median(self):
        """The round with the median rate (its latencies go with it)."""
        if not self.rounds:
            return None
        ordered = sorted(self.rounds, key=lambda r: r["rate"])
        return ordered[(len(ordered) - 1) // 2]

    @property
    def rate(self):
        m = self.median()
        return m["rate"] if m else 0.0


def fmt_rate(r):
    return f"{r:>10,.0f}"


def line(fig, ceiling=None, ratio_text=None, goal=None):
    m = fig.median()
    if m is None:
        return f"{fig.name:<38} not measured"
    s = f"{fig.name:<38} {fmt_rate(m['rate'])} {fig.unit}"
    if "p50_ms" in m:
        s += f"  p50 {m['p50_ms']:7.2f} ms  p99 {m['p99_ms']:7.2f} ms"
    if ratio_text:
        s += f"  {ratio_text}"
    if goal:
        s += f"  goal {goal[0]}: {'MET' if goal[1] else 'SHORT'}"
    spread = [r["rate"] for r in fig.rounds]
    if len(spread) > 1:
        s += f"  [rounds {', '.join(f'{x:,.0f}' for x in spread)}]"
    for n in sorted(fig.notes):
        s += f"  !! {n}"
    return s


def run_load(args, tools, tmp, src):
    """Every load figure against its ceiling, then memory; 1 when a server died, else 0."""
    secs = args.seconds
    loop_secs = max(1.0, secs / 2)

    log(f"temporary directory {tmp}; servers on 127.0.0.1")
    nginx = h.Nginx(tmp).start()
    reader = h.Vorlane(tools.vorlane, tmp, "read").start()
    writer = h.Vorlane(tools.vorlane, tmp, "write").start()
    log_on = h.Vorlane(tools.vorlane, tmp, "log-on").start()
    log_off = h.Vorlane(tools.vorlane, tmp, "log-off", env={"VORLANE_ACCESS_LOG": "off"}).start()
    lister = h.Vorlane(tools.vorlane, tmp, "list-write").start()
    time.sleep(1)
    idle_start_kib = h.settle_rss(writer.pid)

    # ---- data for the read benchmarks ----
    log("seeding: a 1 KiB paste, a 1,000-line Go paste, 1,000 public pastes")
    go = h.go_source(1000)
    seeds = [{"content": KIB_TEXT, "title": "one kibibyte"},
             {"content": go, "language": "go", "title": "a thousand lines"}]
    seeds += [{"content": f"public paste {i}\n" * 4, "title": f"listed {i}", "language": "text"}
              for i in range(1000)]
    ids = create_many(reader.port, src, seeds)
    plain_id, go_id = ids[0], ids[1]
    log_ids = {s.name: create_many(s.port, src, seeds[:1])[0] for s in (log_on, log_off)}
    create_many(lister.port, src, seeds[2:])

    targets = {
        "raw": f"/raw/{plain_id}",
        "api": f"/api/pastes/{plain_id}",
        "public": "/api/public",
        "page": f"/{go_id}",
        "root": "/",
    }
    available = {}
    for key, path in targets.items():
        st, _, _ = h.request(reader.port, "GET", path)
        available[key] = st in (200, 302)
        if not available[key]:
            log(f"GET {path} answers {st}: not measured")

    # The conditional and coded variants: (target key, request headers, status they must get).
    st, raw_headers, _ = h.request(reader.port, "GET", targets["raw"])
    raw_tag = {k.lower(): v for k, v in raw_headers.items()}.get("etag")
    variants = {
        "page_gz": ("page", {"Accept-Encoding": "gzip"}),
        "raw_304": ("raw", {"If-None-Match": raw_tag or '"none"'}),
    }
    wire = {}
    for coding in ("identity", "gzip", "br"):
        st, hdrs, body = h.request(reader.port, "GET", targets["page"],
                                   headers={"Accept-Encoding": coding})
        got = {k.lower(): v for k, v in hdrs.items()}.get("content-encoding", "identity")
        wire[coding] = len(body) if st == 200 and got == coding else None
    available["page_gz"] = available["page"] and wire["gzip"] is not None
    st, _, _ = h.request(reader.port, "GET", targets["raw"], headers=variants["raw_304"][1])
    available["raw_304"] = st == 304
    if not available["raw_304"]:
        log(f"GET {targets['raw']} with If-None-Match answers {st}, not 304: not measured")

    create_req = CREATE_REQ
    guess_code = (go * 2)[:4096]
    guess_req = h.raw_request("POST", "/api/guess-language", json.dumps({"content": guess_code}),
                              {"Content-Type": "application/json"})
    nginx_req = h.raw_request("GET", "/static")

    figs = {
        "nginx": Figure("nginx 13-byte body (ceiling)"),
        "nginx_rot": Figure("nginx, new source every 5 requests"),
        "insert": Figure("SQLite INSERT loop (ceiling)", "ops/s"),
        "insert100": Figure("SQLite INSERT loop, 100 per commit (ceiling)", "ops/s"),
        "insert100seq": Figure("  the same, ids in key order (not the service's)", "ops/s"),
        "select": Figure("SQLite SELECT+UPDATE loop (ceiling)", "ops/s"),
        "create": Figure("POST /api/pastes (1 KiB)"),
        "raw": Figure("GET /raw/{id}"),
        "api": Figure("GET /api/pastes/{id}"),
        "public": Figure("GET /api/public (1,000 pastes)"),
        "public_w": Figure(f"GET /api/public, creates at {BACKGROUND_CREATES:,}/s"),
        "page": Figure("GET /{id} (1,000-line Go page)"),
        "page_gz": Figure("GET /{id} (1,000-line, gzip)"),
        "raw_304": Figure("GET /raw/{id}, If-None-Match (304)"),
        "root": Figure("GET / (redirect)"),
        "guess": Figure("POST /api/guess-language (4 KiB)"),
        "log_on": Figure("GET /api/pastes/{id}, access log on"),
        "log_off": Figure("GET /api/pastes/{id}, access log off"),
    }
    per_run = spread_for(secs)

    def wrk(port, path, headers=None):
        return tools.wrk(f"http://127.0.0.1:{port}{path}", seconds=secs, conns=CONNS,
                         headers=headers)

    for rnd in range(args.rounds):
        log(f"round {rnd + 1}/{args.rounds}")
        figs["nginx"].add(wrk(nginx.port, "/static"))
        figs["nginx_rot"].add(tools.loadgen("load", nginx.port, nginx_req, CONNS, secs,
                                            spread=src.take(per_run * 2), rotate=5), expect=200)
        for key in ("raw", "api", "public", "page", "root"):
            if available[key]:
                figs[key].add(wrk(reader.port, targets[key]))
        for key, (target, headers) in variants.items():
            if available[key]:
                figs[key].add(wrk(reader.port, targets[target], headers))
        figs["create"].add(tools.loadgen("load", writer.port, create_req, CONNS, secs,
                                         spread=src.take(per_run), rotate=5), expect=201)
        # The listing while public creates run at a steady rate on its server: each one changes
        # the listed set, so it ends the kept count and answers, and the first page changes with
        # it (unlisted creates would leave both kept). The listed set grows by the creates.
        creator = h.PacedCreates(lister.port, {"content": KIB_TEXT, "visibility": "public"},
                                 BACKGROUND_CREATES, secs + 1,
                                 src.take(BACKGROUND_CREATES * (secs + 1) // 5 + 64)).start()
        time.sleep(0.5)
        r = wrk(lister.port, "/api/public")
        made = creator.stop()
        r["creates_rate"] = made["rate"]
        figs["public_w"].add(r)
        refused = {k: v for k, v in made["statuses"].items() if k != "201"}
        if refused:
            figs["public_w"].notes.add(f"background creates answered {refused}")
        figs["guess"].add(tools.loadgen("load", writer.port, guess_req, CONNS, secs,
                                        spread=src.take(per_run), rotate=5), expect=200)
        # Alternate which of the pair goes first, so drift within a round favours neither.
        pair = [("log_on", log_on), ("log_off", log_off)]
        # CPU time per request is the steadier view when other work shares the machine.
        for key, s in pair if rnd % 2 == 0 else pair[::-1]:
            cpu0 = cpu_seconds(s.pid)
            r = wrk(s.port, f"/api/pastes/{log_ids[s.name]}")
            r["cpu_us"] = (cpu_seconds(s.pid) - cpu0) / max(1.0, r["rate"] * secs) * 1e6
            figs[key].add(r)
        # The C loops write to the same temporary directory, hence the same disk.
        loop_db = os.path.join(tmp, f"loop{rnd}.db")
        figs["insert"].add(tools.sqlite_loop("insert", loop_db, loop_secs))
        figs["insert100"].add(tools.sqlite_loop("insert100", loop_db, loop_secs))
        # Its own file: ids in key order would meet the spread ones.
        seq_db = os.path.join(tmp, f"loopseq{rnd}.db")
        figs["insert100seq"].add(tools.sqlite_loop("insert100seq", seq_db, loop_secs))
        figs["select"].add(tools.sqlite_loop("read", loop_db, loop_secs))
        h.remove_db(loop_db)
        h.remove_db(seq_db)
        for k, f in figs.items():
            if f.rounds and len(f.rounds) == rnd + 1:
                r = f.rounds[-1]
                log(f"  {f.name:<38} {r['rate']:>10,.0f} {f.unit}")

    # The listing counts every public paste; after the create rounds the write server has many.
    st, _, body = h.request(writer.port, "GET", "/api/public")
    total = json.loads(body)["total"] if st == 200 else 0
    big_public = Figure(f"GET /api/public ({total:,} pastes)")
    big_public.add(tools.wrk(f"http://127.0.0.1:{writer.port}/api/public", seconds=min(secs, 5),
                             conns=CONNS))
    idle_after_kib = h.settle_rss(reader.pid)

    # ---- memory ----
    log("memory: a fresh server; 10,000 idle keep-alive connections; 200 protected reads")
    # Room for all 200 protected reads to wait for a derivation, so that the peak measured is the
    # derivation budget's and not the queue's refusals.
    memsrv = h.Vorlane(tools.vorlane, tmp, "mem",
                       env={"VORLANE_WORKERS": "300", "VORLANE_PASSWORD_QUEUE": "250",
                            "VORLANE_PASSWORD_WAIT": "0"}).start()
    time.sleep(1)
    mem_idle_kib = h.settle_rss(memsrv.pid)
    small_id, locked_id = create_many(memsrv.port, src, [
        {"content": "small\n"}, {"content": KIB_TEXT, "password": "correct horse"}])
    time.sleep(0.5)
    before_hold_kib = h.settle_rss(memsrv.pid)
    hold = tools.loadgen_start("hold", memsrv.port, h.raw_request("GET", f"/api/pastes/{small_id}"),
                               10_000, 4, spread=src.take(10_000), connect_rate=2500)
    ready = hold.stdout.readline().split()
    held = int(ready[1]) if len(ready) == 2 else 0
    time.sleep(0.5)
    with_idle_kib = h.rss_kib(memsrv.pid)
    held_result = json.loads(hold.stdout.read().strip().splitlines()[-1])
    hold.wait()
    time.sleep(1)
    after_hold_kib = h.settle_rss(memsrv.pid)

    h.reset_peak(memsrv.pid)
    base_kib = h.rss_kib(memsrv.pid)
    prot = tools.loadgen("once", memsrv.port,
                         h.raw_request("GET", f"/api/pastes/{locked_id}",
                                       headers={"X-Paste-Password": "correct horse"}),
                         200, 120, spread=src.take(200))
    prot_peak_kib = h.peak_kib(memsrv.pid)
    prot_fig = Figure("200 concurrent protected reads")
    prot_fig.add(prot, expect=200)

    # ---- report ----
    F = figs

    def ratio(fig, ceil):
        return fig.rate / ceil.rate if ceil.rate else 0.0

    print()
    print(f"== Vorlane load benchmark: {CONNS} connections, {secs:g} s per run, median of "
          f"{args.rounds} rounds ({len(os.sched_getaffinity(0))} cores, shared) ==")
    print(line(F["nginx"]))
    print(line(F["nginx_rot"], ratio_text=f"{ratio(F['nginx_rot'], F['nginx']):5.2f} of nginx "
               "(ceiling of the source-spreading client)"))
    print(line(F["insert"]))
    print(line(F["insert100"]))
    print(line(F["insert100seq"]))
    print(line(F["select"]))

    r = ratio(F["create"], F["insert100"])
    p99 = F["create"].median()["p99_ms"] if F["create"].rounds else float("inf")
    print(line(F["create"], ratio_text=f"{r:5.2f} of the 100-per-commit loop "
               f"({ratio(F['create'], F['insert100seq']):4.2f} of its key-ordered form), "
               f"{ratio(F['create'], F['insert']):5.2f}x the INSERT loop",
               goal=(">= 0.6 and p99 < 10 ms", r >= 0.6 and p99 < 10)))
    r = ratio(F["raw"], F["nginx"])
    print(line(F["raw"], ratio_text=f"{r:5.2f} of nginx, "
               f"{ratio(F['raw'], F['select']):5.2f}x SELECT+UPDATE loop",
               goal=(">= 0.5", r >= 0.5)))
    for key, goal in (("api", 0.7), ("public", 0.5)):
        r = ratio(F[key], F["nginx"])
        print(line(F[key], ratio_text=f"{r:5.2f} of nginx", goal=(f">= {goal}", r >= goal)))
    r = ratio(F["public_w"], F["public"])
    m = F["public_w"].median()
    made = f"creates ran at {m['creates_rate']:,.0f}/s; " if m else ""
    print(line(F["public_w"], ratio_text=f"{made}{r:5.2f} of the quiet listing, "
               f"{ratio(F['public_w'], F['nginx']):5.2f} of nginx",
               goal=(">= 0.5 of the quiet listing", r >= 0.5)))
    for key, extra in (("page", ""), ("page_gz", f", {ratio(F['page_gz'], F['page']):5.2f} of the "
                                      "identity page")):
        r = ratio(F[key], F["nginx"])
        print(line(F[key], ratio_text=f"{r:5.2f} of nginx{extra}",
                   goal=(">= 30,000 req/s", F[key].rate >= 30000)))

    def size(k):
        return f"{wire[k]:,} B" if wire[k] is not None else "not coded"

    if wire["identity"]:
        print(f"{'  bytes of the 1,000-line page body':<38} identity {size('identity')}, gzip "
              f"{size('gzip')}, br {size('br')}" +
              "".join(f"; {k} {wire[k] / wire['identity']:.3f} of identity"
                      for k in ("gzip", "br") if wire[k]))
    r = ratio(F["raw_304"], F["select"])
    print(line(F["raw_304"], ratio_text=f"{ratio(F['raw_304'], F['nginx']):5.2f} of nginx, "
               f"{r:5.2f}x SELECT+UPDATE loop, "
               f"{ratio(F['raw_304'], F['raw']):5.2f} of the full raw read"))
    r = ratio(F["root"], F["nginx"])
    print(line(F["root"], ratio_text=f"{r:5.2f} of nginx"))
    r = ratio(F["guess"], F["nginx_rot"])
    print(line(F["guess"], ratio_text=f"{r:5.2f} of nginx (same client)"))
    r = ratio(big_public, F["nginx"])
    print(line(big_public, ratio_text=f"{r:5.2f} of nginx (after the create rounds)"))
    print(line(F["log_off"], ratio_text=f"{ratio(F['log_off'], F['nginx']):5.2f} of nginx"))
    r = ratio(F["log_on"], F["log_off"])
    cost = (1 - r) * 100
    cpu_on, cpu_off = (statistics.median(x["cpu_us"] for x in F[k].rounds) if F[k].rounds else 0.0
                       for k in ("log_on", "log_off"))
    cpu_cost = (cpu_on / cpu_off - 1) * 100 if cpu_off else 0.0
    print(line(F["log_on"], ratio_text=f"{r:5.3f} of log off: cost {cost:4.1f}%; server CPU "
               f"{cpu_on:.1f} against {cpu_off:.1f} us per request ({cpu_cost:+.1f}%)",
               goal=("<= 5%", cost <= 5)))

    def mb(k):
        return f"{h.mib(k):6.1f} MiB"

    print(f"memory: idle at start                      {mb(idle_start_kib)}  goal <= 30 MiB: "
          f"{'MET' if h.mib(idle_start_kib) <= 30 else 'SHORT'}")
    print(f"memory: idle after the load rounds         {mb(idle_after_kib)}")
    added = with_idle_kib - before_hold_kib
    print(f"memory: {held:,} idle keep-alive connections  {mb(with_idle_kib)}  (+{h.mib(added):.1f} "
          f"MiB over {h.mib(before_hold_kib):.1f}; {held_result['open']:,} still open at the end; "
          f"after closing {h.mib(after_hold_kib):.1f} MiB)  goal +<= 100 MiB for 10,000: "
          f"{'MET' if held >= 10_000 and h.mib(added) <= 100 else 'SHORT'}")
    budget = argon2_budget_mib()
    peak_added = prot_peak_kib - base_kib
    print(f"memory: 200 concurrent protected reads     peak {mb(prot_peak_kib)}  (+{h.mib(peak_added):.1f}"
          f" MiB over {h.mib(base_kib):.1f}; Argon2 budget {budget} MiB: "
          f"{'MET' if h.mib(peak_added) <= budget + 16 else 'SHORT'}; {prot['rate']:.1f} reads/s, "
          f"p99 {prot['p99_ms']:.0f} ms, answers {prot['statuses']})")
    sys.stdout.flush()

    for s in (reader, writer, log_on, log_off, lister, memsrv):
        if not s.alive():
            print(f"!! {s.name} server died during the benchmark:\n{s.read_log()[-3000:]}")
            return 1
    return 0


# The scale series: the figures that must not depend on how many pastes the database holds, each
# measured against a database of every size in --scale-sizes. The rows are put in by
# bench/seed_pastes straight into SQLite (a million in about 15 s; the API would take minutes), on
# the schema the server itself made on the empty file. Reads spread over up to SCALE_SAMPLES live
# pastes drawn evenly from the whole table, so that a bigger table is a bigger working set rather
# than one hot row; the page is one 1,000-line paste created through the API, as in the load
# figures. Creates run last, since they change what the listing shows.
#
# The listing at offset 10,000 at 1,000 pastes: the offset lies beyond the set there, so the answer
# is an empty page, which costs less than any real one. Its cell is shown in brackets, and the
# deep listing at the bigger sizes is compared with the first page at the smallest size instead:
# a page taken 10,000 deep in a big table should cost what a page of a small one costs.
SCALE_SAMPLES = 10_000
SCALE_DEEP_OFFSET = 10_000
SCALE_FIGURES = (
    ("create", "POST /api/pastes (1 KiB)"),
    ("api", "GET /api/pastes/{id} (spread)"),
    ("raw", "GET /raw/{id} (spread)"),
    ("public", "GET /api/public (first page)"),
    ("deep", f"GET /api/public?offset={SCALE_DEEP_OFFSET:,}"),
    ("page", "GET /{id} (1,000-line Go page)"),
)
SCALE_GOAL = 0.8  # reads and creates within 20% of their figures at the smallest size


def scale_server(tools, tmp, src, count):
    """A server on a database seeded with `count` pastes, plus the 1,000-line page; a dict of the
    server, the read paths, the seeding summary and the database size as seeded."""
    srv = h.Vorlane(tools.vorlane, tmp, f"scale-{count}")
    h.remove_db(srv.db)
    srv.start()  # makes the schema
    srv.stop()
    samples = os.path.join(tmp, f"scale-{count}.ids")
    seeded = tools.seed(srv.db, count, samples, SCALE_SAMPLES)
    db_size = h.db_bytes(srv.db)
    log(f"scale: {count:,} pastes seeded in {seeded['seconds']:.1f} s ({h.mib(db_size / 1024):,.0f}"
        f" MiB, {seeded['public_live']:,} listed)")
    srv.start()
    with open(samples) as f:
        ids = f.read().split()
    if not ids:
        raise SystemExit(f"scale: {count:,} seeded pastes hold no live one to read")
    # The server must take the seeded rows as its own: its listing counts exactly the live public
    # ones, and a sampled id reads.
    st, _, body = h.request(srv.port, "GET", "/api/public", timeout=60)
    total = json.loads(body).get("total") if st == 200 else None
    st_read, _, _ = h.request(srv.port, "GET", f"/api/pastes/{ids[0]}")
    if total != seeded["public_live"] or st_read != 200:
        raise SystemExit(f"scale: the server on {count:,} seeded pastes lists {total} of "
                         f"{seeded['public_live']:,} and reads {ids[0]} with {st_read}")
    go_id = create_many(srv.port, src, [{"content": h.go_source(1000), "language": "go"}])[0]
    paths = {"api": h.path_script(tmp, ["/api/pastes/" + i for i in ids]),
             "raw": h.path_script(tmp, ["/raw/" + i for i in ids])}
    return {"srv": srv, "paths": paths, "page": f"/{go_id}", "seeded": seeded,
            "db_bytes": db_size, "figs": {k: Figure(name) for k, name in SCALE_FIGURES}}


def run_scale(args, tools, tmp, src):
    """The scale series and its table; 1 when a server died, else 0.

    Every size has its own server, all running at once, and each figure is measured on every size
    in turn, so that drift of a shared machine hits all columns alike."""
    sizes = args.scale_sizes
    secs = args.scale_seconds
    steps = {n: scale_server(tools, tmp, src, n) for n in sizes}

    def wrk(step, key, path="/"):
        url = f"http://127.0.0.1:{step['srv'].port}{path}"
        return tools.wrk(url, seconds=secs, conns=CONNS, script=step["paths"].get(key))

    log(f"scale: {secs} s per figure and size")
    # What the path-walking client itself manages, against a server that costs next to nothing:
    # spread reads close to it are bounded by the client, and their ratios flatter the server.
    client = Figure("nginx through the spreading client")
    nginx = h.Nginx(tmp).start()
    client.add(tools.wrk(f"http://127.0.0.1:{nginx.port}/", seconds=secs, conns=CONNS,
                         script=steps[sizes[-1]]["paths"]["api"]))
    for step in steps.values():  # warms each server's readers and caches alike
        tools.wrk(f"http://127.0.0.1:{step['srv'].port}/", seconds=1, conns=CONNS,
                  script=step["paths"]["api"])
    reads = (("api", "/"), ("raw", "/"), ("public", "/api/public"),
             ("deep", f"/api/public?offset={SCALE_DEEP_OFFSET}"), ("page", None))
    for key, path in reads:
        for step in steps.values():
            step["figs"][key].add(wrk(step, key, path or step["page"]))
    for step in steps.values():
        step["rss_kib"] = h.settle_rss(step["srv"].pid)
    # Creates last: they change what the listing shows. Each size first takes creates for two
    # seconds unmeasured: on a freshly seeded million the first seconds ran at a third of the
    # rate of the next ones (6,000/s, then 19,000/s), while the writer's caches and the log's
    # first cycles settle.
    for step in steps.values():
        tools.loadgen("load", step["srv"].port, CREATE_REQ, CONNS, 2,
                      spread=src.take(spread_for(2)), rotate=5)
        step["figs"]["create"].add(tools.loadgen("load", step["srv"].port, CREATE_REQ, CONNS, secs,
                                                 spread=src.take(spread_for(secs)), rotate=5),
                                   expect=201)
    died = [(n, s["srv"].read_log()[-3000:]) for n, s in steps.items() if not s["srv"].alive()]
    for step in steps.values():
        step["srv"].stop()
        h.remove_db(step["srv"].db)
    for n, tail in died:
        print(f"!! scale series: the server on {n:,} pastes died:\n{tail}")
    if died:
        return 1
    ref_n, top_n = sizes[0], sizes[-1]
    ref = steps[ref_n]
    # See the block comment above: at a size whose listing is shorter than the offset, the deep
    # page is empty and the first page stands in as its reference.
    deep_empty = ref["seeded"]["public_live"] <= SCALE_DEEP_OFFSET

    def reference(key):
        return ref["figs"]["public" if key == "deep" and deep_empty else key].rate

    width = 22
    print()
    print(f"== Vorlane scale series: {CONNS} connections, {args.scale_seconds} s per figure, one "
          f"run each; cells are req/s (ratio to {ref_n:,} pastes) ==")
    print(f"client ceiling: nginx through the same path-walking wrk script {client.rate:,.0f} "
          "req/s (spread reads near it are bounded by the client)")
    print(f"{'pastes in the database':<38}" + "".join(f"{n:>{width},}" for n in sizes))
    for key, name in SCALE_FIGURES:
        cells = []
        for n in sizes:
            f = steps[n]["figs"][key]
            if key == "deep" and deep_empty and n == ref_n:
                cells.append(f"[{f.rate:,.0f} empty]")
                continue
            r = f.rate / reference(key) if reference(key) else 0.0
            notes = " !" if f.notes else ""
            cells.append(f"{f.rate:,.0f} ({r:.2f}){notes}")
        print(f"{name:<38}" + "".join(f"{c:>{width}}" for c in cells))
    print(f"{'seeded in':<38}" +
          "".join(f"{steps[n]['seeded']['seconds']:>{width - 2}.1f} s" for n in sizes))
    print(f"{'database as seeded':<38}" +
          "".join(f"{h.mib(steps[n]['db_bytes'] / 1024):>{width - 4},.1f} MiB" for n in sizes))
    print(f"{'listed (live public) pastes':<38}" +
          "".join(f"{steps[n]['seeded']['public_live']:>{width},}" for n in sizes))
    print(f"{'server RSS after the reads':<38}" +
          "".join(f"{h.mib(steps[n]['rss_kib']):>{width - 4},.1f} MiB" for n in sizes))
    for n in sizes:
        for f in steps[n]["figs"].values():
            for note in sorted(f.notes):
                print(f"  ! {n:,} pastes, {f.name}: {note}")
    if deep_empty:
        print(f"  [] at {ref_n:,} pastes the offset {SCALE_DEEP_OFFSET:,} lies beyond the listing: "
              "an empty page; the deeper ones are compared with the first page there")
    if len(sizes) > 1:
        verdicts = []
        for key, name in SCALE_FIGURES:
            r = steps[top_n]["figs"][key].rate / reference(key) if reference(key) else 0.0
            verdicts.append(f"{name} {r:.2f} {'MET' if r >= SCALE_GOAL else 'SHORT'}")
        stated = " (the goal is stated for 1,000,000)" if top_n != 1_000_000 else ""
        print(f"goal at {top_n:,} pastes: every figure >= {SCALE_GOAL} of its "
              f"{ref_n:,}-paste figure{stated}:")
        for v in verdicts:
            print(f"  {v}")
    return 0


def run_micro(args, tmp):
    print("\n== micro-benchmarks ==", flush=True)
    for name in ("highlight_bench", "guess_bench", "multipart_bench", "store_bench",
                 "password_bench"):
        exe = os.path.join(args.build, "bench", name)
        subprocess.run([exe, "--benchmark_min_time=0.2"], check=True, cwd=tmp)
    subprocess.run([os.path.join(args.build, "bench", "render_bench")], check=True, cwd=tmp)


PARTS = ("load", "scale", "micro")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(h.ROOT, "build", "bench"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-micro", action="store_true")
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run: load (every figure against its ceiling, "
                    "and memory), scale (the scale series), micro (the micro-benchmarks)")
    ap.add_argument("--scale-sizes", default="1000,100000,1000000",
                    help="pastes in the database at each step of the scale series; the first is "
                    "the reference of the others")
    ap.add_argument("--scale-seconds", type=int, default=3,
                    help="seconds per figure of the scale series")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    parts = set(args.only.split(","))
    if not parts <= set(PARTS):
        ap.error(f"--only takes a comma-separated list of {', '.join(PARTS)}")
    try:
        args.scale_sizes = [int(x.replace("_", "")) for x in args.scale_sizes.split(",")]
    except ValueError:
        ap.error("--scale-sizes takes a comma-separated list of paste counts")
    if not args.scale_sizes or min(args.scale_sizes) < 1:
        ap.error("--scale-sizes takes positive paste counts")
    sys.stdout.reconfigure(line_buffering=True)

    tools = h.Tools(args.build)
    tmp = h.make_tmp("vorlane-bench-")
    tools.tmp = tmp
    h.raise_fd_limit()
    src = h.Sources()

    rc = 0
    if "load" in parts:
        rc = run_load(args, tools, tmp, src) or rc
    if "scale" in parts:
        rc = run_scale(args, tools, tmp, src) or rc
    if "micro" in parts and not args.no_micro and rc == 0:
        run_micro(args, tmp)
    return rc


if __name__ == "__main__":
    sys.exit(main())
