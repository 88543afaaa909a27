"""A database that cannot serve, through the real binary: a read-only file and a partly
corrupt one are answered 503 with Retry-After and logged, never as the client's fault."""

import os
import random
import re
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, Server

NOBODY = 65534


def settle(db):
    """Folds the write-ahead log into the file and removes it, so the file alone is the database
    (the server is stopped without a checkpoint)."""
    c = sqlite3.connect(db)
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    c.close()
    for extra in ("-wal", "-shm"):
        if os.path.exists(db + extra):
            os.remove(db + extra)


def seeded(make_server, count, size):
    """A stopped server's directory whose database holds `count` pastes of `size` bytes; their
    ids."""
    s = make_server().start()
    ids = [s.create(content=f"{i:04d}" + "x" * size)["id"] for i in range(count)]
    s.stop()
    settle(s.db_path)
    return s, ids


def failure_lines(log):
    return [l for l in log.splitlines() if "storage failure" in l]


def unprivileged_user_can_run_the_binary():
    """As root, file permissions do not apply, so the read-only test runs the server as nobody;
    that needs every folder above the binary to be open to other users."""
    try:
        done = subprocess.run([BIN, "--version"], user=NOBODY, group=NOBODY,
                              capture_output=True, timeout=10)
    except OSError:
        return False
    return done.returncode == 0


@pytest.mark.sqlite_only
def test_read_only_file_answers_503_and_logs_the_cause(make_server):
    if os.geteuid() == 0 and not unprivileged_user_can_run_the_binary():
        pytest.skip("running as root, and the binary is not reachable for an unprivileged user")
    first, ids = seeded(make_server, 1, 10)
    os.chmod(first.db_path, 0o444)
    # The server creates its -wal and -shm files beside the database.
    os.chmod(first.dir, 0o777)
    s = make_server(workdir=first.dir, env={"VORLANE_DB": first.db_path},
                    uid=NOBODY if os.geteuid() == 0 else None).start()

    status, headers, body = s.json("POST", "/api/pastes", {"content": "hello",
                                                           "password": "hunter2"})
    assert (status, body) == (503, {"error": "storage unavailable"})
    headers = {k.lower(): v for k, v in headers.items()}
    assert headers["retry-after"] == "5"
    assert headers["x-ratelimit-limit"] == "1"
    # Reads still work on a file that may not be written; the views they cannot count are
    # logged, once however often it happens.
    status, _, body = s.json("GET", f"/api/pastes/{ids[0]}")
    assert status == 200 and body["id"] == ids[0]
    for _ in range(3):
        status, _, _ = s.request("GET", f"/raw/{ids[0]}")
        assert status == 200

    # Views are written by the writer within a tenth of a second, apart from the reads.
    deadline = time.time() + 5
    while len(failure_lines(s.read_log())) < 2 and time.time() < deadline:
        time.sleep(0.05)
    lines = failure_lines(s.read_log())
    assert len(lines) == 2, s.read_log()
    assert lines[0].endswith(
        "POST /api/pastes: answered 503: attempt to write a readonly database (8)")
    assert lines[1].endswith("views not counted: attempt to write a readonly database (8)")
    assert "hunter2" not in s.read_log()


@pytest.mark.sqlite_only
def test_corrupt_file_fails_the_start_by_name_or_reads_answer_503(make_server):
    first, ids = seeded(make_server, 40, 3000)
    size = os.path.getsize(first.db_path)
    page = 4096
    assert size > 8 * page
    # Garbage over the middle of the file: the schema on the first page stays readable, the rows
    # and index pages behind it do not.
    with open(first.db_path, "r+b") as f:
        f.seek(2 * page)
        f.write(random.Random(12).randbytes(size - 4 * page))

    s = make_server(workdir=first.dir, env={"VORLANE_DB": first.db_path})
    try:
        s.start()
    except RuntimeError:
        assert s.proc.wait(timeout=10) == 1
        fatal = s.read_log().strip().splitlines()[-1]
        assert f"{first.db_path}: " in fatal and re.search(r"\((11|26)\)", fatal), fatal
        return

    answers = [s.request("GET", f"/api/pastes/{i}") for i in ids]
    answers += [s.request("GET", f"/raw/{i}") for i in ids[:5]]
    answers += [s.request("GET", f"/{i}") for i in ids[:5]]
    answers.append(s.request("GET", "/api/public"))
    statuses = {status for status, _, _ in answers}
    # Rows the garbage missed may still be read; nothing is answered as the client's fault or
    # as an unexplained 500.
    assert statuses <= {200, 503}, statuses
    unavailable = [a for a in answers if a[0] == 503]
    assert unavailable, statuses
    for _, headers, body in unavailable:
        assert {k.lower(): v for k, v in headers}["retry-after"] == "5"
        assert body in (b'{"error":"storage unavailable"}\n', b"storage unavailable\n")
    # The sweeper's first pass at start (for cans left half written) may meet the damage too and
    # says so on a line of its own.
    # Beside the requests' own lines: the sweeper's, and the operators' records, which the start
    # and the first read could not load (each logged once, throttled).
    background = ("storage failure: sweeper:", "creators' networks are not kept",
                  "reading take-downs")
    lines = [l for l in failure_lines(s.read_log()) if not any(b in l for b in background)]
    assert len(lines) == len(unavailable)
    assert all("answered 503: database disk image is malformed (11)" in l for l in lines), lines


@pytest.fixture
def tiny_disk(tmp_path):
    """A 2 MiB file system of its own, for filling; skipped where the machine allows no mount."""
    where = tmp_path / "disk"
    where.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(where)],
                          capture_output=True, timeout=10)
    if done.returncode != 0:
        pytest.skip("tmpfs cannot be mounted here: " + done.stderr.decode(errors="replace"))
    try:
        yield str(where)
    finally:
        subprocess.run(["umount", "-l", str(where)], capture_output=True, timeout=10)


def test_full_disk_answers_503_and_reads_go_on(make_server, tiny_disk):
    # The log stays off the small disk; only the database fills it.
    s = make_server(env={"VORLANE_DB": os.path.join(tiny_disk, "full.db")}).start()
    first = s.create(content="kept")["id"]
    status = 201
    for i in range(60):
        status, headers, body = s.json("POST", "/api/pastes",
                                       {"content": f"{i:04d}" + "z" * 150_000})
        if status != 201:
            break
    assert (status, body) == (503, {"error": "storage unavailable"})
    assert {k.lower(): v for k, v in headers.items()}["retry-after"] == "5"

    # Reading needs no room: the paste is served. (A view count usually still fits in the room
    # the failed insert left in the write-ahead log; when it does not, it is logged once.)
    for _ in range(3):
        status, _, data = s.request("GET", f"/raw/{first}")
        assert (status, data) == (200, b"kept")
    status, _, body = s.json("GET", f"/api/pastes/{first}")
    assert status == 200 and body["content"] == "kept"

    log = s.read_log()
    creates = [l for l in failure_lines(log) if "POST /api/pastes" in l]
    assert creates and all(l.endswith("answered 503: database or disk is full (13)")
                           for l in creates), log
    views = [l for l in failure_lines(log) if "view not counted" in l]
    assert len(views) <= 1, log
    assert all(l.endswith("database or disk is full (13)") for l in views), log
