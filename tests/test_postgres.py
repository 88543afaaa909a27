"""Several Vorlane processes on one PostgreSQL database: what one does, the other sees, and what
must be shared (the unlock cookie's key, the sweeper's turn) is shared through the database."""

import hashlib
import hmac
import re
import subprocess
import time
import urllib.parse

import pytest

import pg_server
from conftest import BIN, Server


@pytest.fixture
def pair(pg_url):
    """Two servers on one fresh database, sweeping every second."""
    db = pg_server.fresh_database(pg_url)
    env = {"VORLANE_DB": db, "VORLANE_SWEEP_SECONDS": "1"}
    servers = [Server(env=env).start(), Server(env=env).start()]
    yield servers
    for s in servers:
        s.stop()


def wait_for(check, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


def test_a_paste_made_on_one_is_read_unlocked_listed_and_deleted_on_the_other(pair):
    a, b = pair
    made = a.create(content="shared words", title="both")
    status, _, row = b.json("GET", f"/api/pastes/{made['id']}")
    assert status == 200 and row["content"] == "shared words"
    assert b.request("GET", f"/raw/{made['id']}")[::2] == (200, b"shared words")

    # The unlock cookie made by one process opens the paste on the other: both took the key the
    # first of them stored.
    secret = a.create(content="behind a password", password="s3cret")
    status, headers, _ = a.request("POST", f"/{secret['id']}", body="password=s3cret",
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    cookie = dict(headers)["Set-Cookie"].split(";")[0]
    status, _, page = b.request("GET", f"/{secret['id']}", headers={"Cookie": cookie})
    assert status == 200 and b"behind a password" in page
    assert b"password" in b.request("GET", f"/{secret['id']}")[2]  # without it: the unlock form

    # The card of a burn paste shown by one process opens it on the other: its token is signed
    # with the same key.
    once = a.create(content="read on the other", burn_after_read=True)
    status, headers, page = a.request("GET", f"/{once['id']}")
    nonce = dict(headers)["Set-Cookie"].split(";")[0]
    token = re.search(rb'name="open" value="([^"]*)"', page).group(1).decode()
    status, _, page = b.request("POST", f"/{once['id']}", body="open=" + urllib.parse.quote(token),
                                headers={"Content-Type": "application/x-www-form-urlencoded",
                                         "Cookie": nonce})
    assert status == 200 and b"read on the other" in page
    assert a.request("GET", f"/{once['id']}")[0] == 404

    # The listing of the other process holds the open paste within a second; the protected and
    # the burn one are never listed.
    def listed():
        items = b.json("GET", "/api/public")[2]["items"]
        return [i["id"] for i in items] == [made["id"]]
    assert wait_for(listed, 3)

    token = urllib.parse.quote(made["deletion_token"])
    assert b.json("DELETE", f"/api/pastes/{made['id']}/redeem?token={token}")[0] == 200
    assert a.json("GET", f"/api/pastes/{made['id']}")[0] == 404
    assert wait_for(lambda: b.json("GET", "/api/public")[2]["total"] == 0, 3)


def test_views_counted_on_both_add_up_in_the_row(pair):
    a, b = pair
    made = a.create(content="counted")
    for s in (a, b, a):
        assert s.request("GET", f"/raw/{made['id']}")[0] == 200

    def landed():
        with a.db() as db:
            return db.execute("SELECT view_count FROM pastes WHERE id = ?",
                              (made["id"],)).fetchone() == (3,)
    assert wait_for(landed, 3)


def test_the_sweeper_runs_on_both_but_each_sweep_lands_once(pair):
    a, b = pair
    gone = a.create(content="expires")
    leased = a.create(content="an old slug", custom_slug="old-slug")
    with a.db() as db:
        db.execute("UPDATE pastes SET expires_at = 1 WHERE id = ?", (gone["id"],))
        db.execute("UPDATE pastes SET created_at = 1 WHERE id = ?", (leased["id"],))

    def swept():
        with a.db() as db:
            row = db.execute("SELECT deleted_at IS NOT NULL, content FROM pastes WHERE id = ?",
                             (gone["id"],)).fetchone()
            slug = db.execute("SELECT custom_slug FROM pastes WHERE id = ?",
                              (leased["id"],)).fetchone()
        return row == (1, "") and slug == (None,)
    assert wait_for(swept, 10)
    time.sleep(1.5)  # a few more sweeps of both
    released = [line for s in pair for line in s.read_log().splitlines()
                if "released 1 custom slug(s)" in line]
    assert len(released) == 1, released


def keys(server):
    with server.db() as db:
        return dict(db.execute("SELECT name, value FROM settings WHERE name LIKE 'unlock%'"))


def proof_under(key_hex, paste, expires_at):
    """An unlock proof as the server makes one, under the key given in hex."""
    mac = hmac.new(bytes.fromhex(key_hex), f"{paste}\n{expires_at}".encode(), hashlib.sha256)
    return f"{expires_at}.{mac.hexdigest()}"


def test_rotate_key_keeps_old_cookies_and_every_process_takes_the_new_key(pair):
    a, b = pair
    secret = a.create(content="rotated behind a password", password="pw")["id"]
    form = {"Content-Type": "application/x-www-form-urlencoded"}

    def unlock(server):
        status, headers, _ = server.request("POST", f"/{secret}", body="password=pw",
                                            headers=form)
        assert status == 200
        return dict(headers)["Set-Cookie"].split(";")[0]

    def opens(server, cookie):
        page = server.request("GET", f"/{secret}", headers={"Cookie": cookie})[2]
        return b"rotated behind a password" in page

    old = keys(a)["unlock_cookie_key"]
    before = unlock(a)
    r = subprocess.run([BIN, "rotate-key"], env=dict(a.env), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0 and "new unlock-cookie key stored" in r.stdout, r.stderr
    new = keys(a)
    assert new["unlock_cookie_key_previous"] == old and new["unlock_cookie_key"] != old
    # A cookie made before the rotation opens the paste on both processes, and so does a third
    # process started after it.
    c = Server(env={"VORLANE_DB": a.env["VORLANE_DB"]}).start()
    try:
        for s in (a, b, c):
            assert opens(s, before)
        # A cookie of the new key opens on a process that had not read it yet: it reads the keys
        # again when a cookie matches neither, at most once a second (b read them at its start).
        time.sleep(1.1)
        expires = int(before.split("=")[1].split(".")[0])
        assert opens(b, f"pw_{secret}={proof_under(new['unlock_cookie_key'], secret, expires)}")
        # From then on that process signs with the new key, and the others accept it.
        made = unlock(b)
        value = made.split("=", 1)[1]
        assert value == proof_under(new["unlock_cookie_key"], secret, int(value.split(".")[0]))
        assert opens(a, made) and opens(c, made)
        # A proof under a key nobody holds opens nothing.
        assert not opens(a, f"pw_{secret}={proof_under('ab' * 32, secret, expires)}")
    finally:
        c.stop()
    assert "unlock key" not in a.read_log() + b.read_log()


def test_file_commands_refuse_a_postgres_database_and_purge_works(pg_url):
    db = pg_server.fresh_database(pg_url)
    s = Server(env={"VORLANE_DB": db}).start()
    try:
        gone = s.create(content="expired")
        with s.db() as c:
            c.execute("UPDATE pastes SET expires_at = 1 WHERE id = ?", (gone["id"],))
    finally:
        s.stop()
    env = dict(s.env)
    for args in (["check"], ["backup", "/tmp/never-written.db"]):
        r = subprocess.run([BIN, *args], env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 1, args
        assert "PostgreSQL" in r.stderr and "pg_dump" in r.stderr, r.stderr
    r = subprocess.run([BIN, "purge", "--all"], env=env, capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1 expired paste(s) marked deleted, 1 deleted row(s) removed"), \
        r.stdout


def test_a_server_that_cannot_connect_names_the_database_without_its_password(tmp_path):
    url = f"postgresql://someone:hunter2@/nodb?host={tmp_path}&port=1"
    r = subprocess.run([BIN], env={"VORLANE_DB": url, "VORLANE_ADDR": "127.0.0.1:0"},
                       capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert "postgresql://someone:***@/nodb" in r.stderr and "hunter2" not in r.stderr, r.stderr


def all_rows(server):
    """Every row of both tables, by id, without the engine's own row numbers, and with the content
    where each engine reads it (SQLite keeps an item written in steps in large_content)."""
    with server.db() as db:
        pastes = db.dicts("SELECT * FROM pastes ORDER BY rowid")
        cans = db.dicts("SELECT * FROM paste_cans ORDER BY id")
    for r in pastes:
        r.pop("rowid", None)
        large = r.pop("large_content", None)
        if large is not None:
            r["content"] = large
    return pastes, cans


def migrate(source, target):
    r = subprocess.run([BIN, "migrate-db", source, target], capture_output=True, text=True,
                       timeout=60, env={})
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_migrate_db_copies_every_row_both_ways_and_resumes(make_server, pg_url, tmp_path):
    from test_cans import PNG, made
    s = make_server(env={"VORLANE_DB": str(tmp_path / "from.db")}).start()
    plain = s.create(content="plain words", title="t", custom_slug="kept-slug")
    s.create(content="secret", password="pw", burn_after_read=True, expires_in="1h")
    gone = s.create(content="deleted later")
    token = urllib.parse.quote(gone["deletion_token"])
    assert s.json("DELETE", f"/api/pastes/{gone['id']}?token={token}")[0] == 200
    big = bytes(range(256)) * (5 << 12)  # 5 MiB: written in steps
    can = made(s, [("title", "bundle")],
               files=[("f", "pic.png", PNG), ("f", "a.txt", b"text"), ("f", "big.bin", big)])
    assert s.request("GET", f"/raw/{plain['id']}")[0] == 200  # one view
    s.stop()
    before = all_rows(s)
    assert len(before[0]) == 6 and len(before[1]) == 1

    pg = pg_server.fresh_database(pg_url)
    out = migrate(s.db_path, pg)
    assert "6 copied, 0 already there" in out and "cans: 1 copied" in out, out
    assert "all 6 pastes and can items and all 1 cans" in out, out
    t = Server(env={"VORLANE_DB": pg})
    assert all_rows(t) == before
    # Run again: nothing copied, everything compared.
    assert "0 copied, 6 already there and equal; cans: 0 copied, 1 already there" in migrate(
        s.db_path, pg)

    # The copy serves as the original did: the slug, the bytes of a file, the deletion.
    t.start()
    try:
        assert t.request("GET", "/raw/kept-slug")[::2] == (200, b"plain words")
        items = t.json("GET", f"/api/cans/{can['id']}")[2]["items"]
        png = t.request("GET", f"/api/cans/{can['id']}/items/{items[0]['id']}")
        assert png[::2] == (200, PNG)
        got = t.request("GET", f"/api/cans/{can['id']}/items/{items[2]['id']}")
        assert got[0] == 200 and got[2] == big
        assert t.json("GET", f"/api/pastes/{gone['id']}")[0] == 404
    finally:
        t.stop()

    # And back into a new file: the same rows (with the view just counted on PostgreSQL).
    back = tmp_path / "back.db"
    assert "6 copied" in migrate(pg, str(back))
    pastes, cans = all_rows(Server(env={"VORLANE_DB": str(back)}))
    assert cans == before[1]
    assert [dict(p, view_count=0) for p in pastes] == [dict(p, view_count=0) for p in before[0]]


def test_migrate_db_refuses_a_different_row_under_an_id_and_a_missing_source(pg_url, tmp_path):
    s = Server(env={"VORLANE_DB": str(tmp_path / "a.db")}).start()
    made = s.create(content="original")
    s.stop()
    pg = pg_server.fresh_database(pg_url)
    migrate(s.db_path, pg)
    with Server(env={"VORLANE_DB": pg}).db() as db:
        db.execute("UPDATE pastes SET title = 'changed' WHERE id = ?", (made["id"],))
    r = subprocess.run([BIN, "migrate-db", s.db_path, pg], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1
    assert f"paste {made['id']}: the target holds another row under its id" in r.stderr
    r = subprocess.run([BIN, "migrate-db", str(tmp_path / "none.db"), pg], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1 and "no such database file" in r.stderr
    assert not (tmp_path / "none.db").exists()
