"""The command line: help and version, backup, check and the operator commands, through the real
binary, against the database of a server running on loopback."""

import json
import os
import random
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import BIN, Server


def run(args, db=None, cwd=None, timeout=60):
    env = dict(os.environ)
    env.pop("VORLANE_DB", None)
    if db is not None:
        env["VORLANE_DB"] = str(db)
    p = subprocess.run([BIN, *args], env=env, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def rows(db, sql, *params):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute(sql, params).fetchall()


def test_help_and_version_touch_no_database(tmp_path):
    for flag in ["--help", "-h"]:
        code, out, err = run([flag], cwd=tmp_path)
        assert code == 0 and err == ""
        for word in ["backup", "check", "list", "show", "delete", "delete-can", "purge",
                     "rotate-key", "ban", "unban", "bans", "takedown", "unblock-hash", "reports",
                     "VORLANE_ADDR", "VORLANE_DB", "VORLANE_MAX_TEXT", "VORLANE_MAX_ITEM",
                     "VORLANE_ACCESS_LOG", "VORLANE_LOG_FORMAT"]:
            assert word in out
    code, out, _ = run(["--version"], cwd=tmp_path)
    assert code == 0
    # One version for every build: the one the package's changelog names.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "packaging", "debian", "changelog"), encoding="utf-8") as f:
        packaged = f.readline().split("(", 1)[1].split(")", 1)[0]
    assert out == f"vorlane {packaged}\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args", [
    ["bogus"], ["--bogus"], ["backup"], ["backup", "a", "b"], ["backup", "--overwrite", "x"],
    ["check", "extra"], ["list", "x"], ["list", "0"], ["list", "5", "6"], ["show"],
    ["delete"], ["delete", "a", "--soft"], ["delete-can"], ["purge", "--now"], ["--version", "x"],
    ["ban"], ["ban", "10.0.0.1", "--for"], ["ban", "10.0.0.1", "--for", "soon"], ["bans", "x"],
    ["unban"], ["takedown", "abc123"], ["takedown", "abc123", "--reason"], ["unblock-hash"], ["reports", "0"],
])
def test_wrong_usage_prints_a_usage_line_and_exits_2(tmp_path, args):
    code, out, err = run(args, cwd=tmp_path)
    assert code == 2
    assert out == ""
    assert "usage: vorlane" in err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args", [
    ["check"], ["list"], ["show", "abc123"], ["delete", "abc123"], ["delete-can", "abcd1234"],
    ["purge"], ["backup", "copy.db"], ["ban", "10.0.0.1"], ["unban", "10.0.0.1"], ["bans"],
])
def test_commands_refuse_a_missing_database(tmp_path, args):
    code, _, err = run(args, cwd=tmp_path)
    assert code == 1
    assert "vorlane.db: no such database file" in err
    assert os.listdir(tmp_path) == []


@pytest.mark.sqlite_only
def test_backup_during_creates_holds_every_acknowledged_paste(make_server, tmp_path):
    s = make_server().start()
    acked, errors = [], []
    stop = threading.Event()

    def creator():
        deadline = time.time() + 60
        for i in range(300):
            if stop.is_set() or time.time() > deadline:
                return
            try:
                status, _, body = s.json("POST", "/api/pastes", {"content": f"paste {i} " * 50})
            except OSError as e:
                errors.append(e)
                return
            if status == 201:
                acked.append(body["id"])

    t = threading.Thread(target=creator)
    t.start()
    try:
        deadline = time.time() + 30
        while len(acked) < 50 and time.time() < deadline and t.is_alive():
            time.sleep(0.01)
        before = list(acked)
        assert len(before) >= 50
        copy = tmp_path / "copy.db"
        code, out, err = run(["backup", str(copy)], db=s.db_path)
        during = len(acked)
    finally:
        stop.set()
        t.join(timeout=90)
    assert not errors
    assert code == 0, err
    assert "pastes" in out and str(copy) in out
    # The copy was taken while creates went on, and stands alone without a -wal file.
    assert during > len(before)
    assert not os.path.exists(str(copy) + "-wal")
    stored = {r[0] for r in rows(copy, "SELECT id FROM pastes")}
    assert set(before) <= stored
    assert rows(copy, "PRAGMA integrity_check") == [("ok",)]
    assert [f for f in os.listdir(tmp_path) if "tmp" in f] == []

    # An existing file is kept unless --force is given.
    size = copy.stat().st_size
    code, _, err = run(["backup", str(copy)], db=s.db_path)
    assert code == 1 and "file exists" in err
    assert copy.stat().st_size == size
    code, _, err = run(["backup", "--force", str(copy)], db=s.db_path)
    assert code == 0, err
    # Never onto the live database or the files that belong to it.
    for own in (s.db_path, s.db_path + "-wal"):
        code, _, err = run(["backup", "--force", own], db=s.db_path)
        assert code == 1 and "database's own file" in err
    assert s.json("GET", f"/api/pastes/{before[0]}")[0] == 200
    assert set(acked) <= {r[0] for r in rows(copy, "SELECT id FROM pastes")}


@pytest.mark.sqlite_only
def test_check_says_ok_only_for_an_intact_file(make_server, tmp_path):
    s = make_server().start()
    for i in range(150):
        s.create(content=f"{i} " * 400)
    good = tmp_path / "good.db"
    assert run(["backup", str(good)], db=s.db_path)[0] == 0
    for args in (["check"], ["check", "--quick"]):
        code, out, _ = run(args, db=good)
        assert (code, out) == (0, "ok\n")

    bad = tmp_path / "bad.db"
    data = bytearray(good.read_bytes())
    page = 4096
    middle = (len(data) // page // 2) * page
    rnd = random.Random(12)
    data[middle:middle + 2 * page] = bytes(rnd.randrange(256) for _ in range(2 * page))
    bad.write_bytes(bytes(data))
    for args in (["check"], ["check", "--quick"]):
        code, out, _ = run(args, db=bad)
        assert code == 1
        assert out.strip() and out != "ok\n"


def test_operator_commands(make_server):
    s = make_server().start()
    db = s.db_path

    def rows(sql, *params):
        with s.db() as c:
            return [tuple(r) for r in c.execute(sql, params).fetchall()]

    secret = s.create(content="top secret text", title="evil\x1b[2Jtitle", password="hunter2")
    slugged = s.create(content="by slug", custom_slug="opslug")
    plain = s.create(content="plain")
    body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
            b"one\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n"
            b"\r\ntwo\r\n--b--\r\n")
    status, _, data = s.request("POST", "/api/pastes/can", body,
                                {"Content-Type": "multipart/form-data; boundary=b"})
    assert status == 201, data
    can_id = json.loads(data)["id"]
    hash_ = rows("SELECT password_hash FROM pastes WHERE id=?", secret["id"])[0][0]

    # Listing and showing never reveal a deletion token or a password hash, and never pass a
    # title's control characters to the terminal.
    code, listing, _ = run(["list"], db=db)
    assert code == 0
    for p in (secret, slugged, plain):
        assert p["id"] in listing
    code, shown, _ = run(["show", secret["id"]], db=db)
    assert code == 0
    assert "password:        yes" in shown and "top secret" not in shown
    code, can_shown, _ = run(["show", can_id], db=db)
    assert code == 0 and "items:           2" in can_shown
    for out in (listing, shown, can_shown):
        assert "\x1b" not in out and hash_ not in out
        assert all(p["deletion_token"] not in out for p in (secret, slugged, plain))
    assert len(run(["list", "2"], db=db)[1].splitlines()) == 3
    code, out, _ = run(["show", "opslug", "--content"], db=db)
    assert code == 0 and out.endswith("\n\nby slug") and slugged["id"] in out
    assert run(["show", "nosuch"], db=db)[0] == 1

    # delete marks the row deleted (readers get 404); --hard removes it.
    code, _, err = run(["delete", "opslug"], db=db)
    assert code == 0, err
    assert s.json("GET", f"/api/pastes/{slugged['id']}")[0] == 404
    assert rows("SELECT deleted_at IS NOT NULL FROM pastes WHERE id=?", slugged["id"]) == [(1,)]
    assert run(["delete", plain["id"], "--hard"], db=db)[0] == 0
    assert rows("SELECT id FROM pastes WHERE id=?", plain["id"]) == []
    assert s.json("GET", f"/api/pastes/{plain['id']}")[0] == 404
    assert run(["delete", plain["id"]], db=db)[0] == 1

    # delete-can takes the can and every item with it.
    code, out, err = run(["delete-can", can_id], db=db)
    assert code == 0 and "2 item(s)" in out, err
    assert s.json("GET", f"/api/cans/{can_id}")[0] == 404
    assert rows("SELECT COUNT(*) FROM pastes WHERE can_id=?", can_id) == [(0,)]
    assert run(["delete-can", can_id], db=db)[0] == 1

    # purge: expired rows are marked deleted; rows deleted over 7 days ago go, newer ones stay
    # unless --all.
    old = s.create(content="deleted long ago")
    expired = s.create(content="expired")
    now = int(time.time())
    with s.db() as c:
        c.execute("UPDATE pastes SET deleted_at=? WHERE id=?", (now - 8 * 86400, old["id"]))
        c.execute("UPDATE pastes SET expires_at=? WHERE id=?", (now - 10, expired["id"]))
    code, out, err = run(["purge"], db=db)
    assert code == 0, err
    assert "1 expired paste(s) marked deleted, 1 deleted row(s) removed" in out
    left = {r[0] for r in rows("SELECT id FROM pastes WHERE deleted_at IS NOT NULL")}
    assert left == {slugged["id"], expired["id"]}
    code, out, _ = run(["purge", "--all"], db=db)
    assert code == 0 and "2 deleted row(s) removed" in out
    assert rows("SELECT id FROM pastes") == [(secret["id"],)]
    # The server still serves what is left.
    assert s.json("GET", f"/api/pastes/{secret['id']}")[0] == 401


@pytest.mark.sqlite_only
def test_migrate_db_refuses_two_names_of_one_file(make_server, tmp_path):
    s = make_server().start()
    s.create(content="kept")
    db = tmp_path / "x.db"
    assert run(["backup", str(db)], db=s.db_path)[0] == 0
    os.symlink(db, tmp_path / "link.db")
    os.link(db, tmp_path / "hard.db")
    before = db.read_bytes()
    for source, target in [("x.db", "./x.db"), ("x.db", "link.db"), ("hard.db", "x.db"),
                           (str(db), "x.db")]:
        code, out, err = run(["migrate-db", source, target], cwd=tmp_path)
        assert (code, out) == (1, ""), (source, target, out)
        assert "source and target are the same database" in err, (source, target)
    assert db.read_bytes() == before
    # Another file is no other name of it.
    code, out, err = run(["migrate-db", "x.db", "y.db"], cwd=tmp_path)
    assert code == 0 and "1 copied" in out, err


def test_rotate_key_on_sqlite_says_a_restart_draws_a_new_key(tmp_path):
    code, out, err = run(["rotate-key"], db=tmp_path / "x.db", cwd=tmp_path)
    assert (code, out) == (1, "") and "restart" in err, err
    assert os.listdir(tmp_path) == []
