"""Retention and space through the real binary: the longest and default lifetimes on every create
path, retention by size, refused starts, and creates refused 507 beyond the database's bound while
reads, deletes and health go on."""

import base64
import json
import random
import time

import pytest

from conftest import Server
from test_cans import create_can
from test_startup import run_to_exit

DAY = 86400


def lifetime(answer):
    return answer["expires_at"] - answer["created_at"] if answer["expires_at"] else None


def can_lifetime(server, can_id):
    with server.db() as db:
        created, expiry = db.execute("SELECT created_at, expires_at FROM paste_cans WHERE id=?",
                                     (can_id,)).fetchone()
    return expiry - created if expiry is not None else None


def terminal(server, query):
    """A terminal upload: its JSON answer when it is created, else its line of text."""
    status, _, body = server.request("POST", "/" + query, b"hi", {"Accept": "application/json"})
    if status == 201:
        return status, json.loads(body)
    status, _, body = server.request("POST", "/" + query, b"hi")
    return status, body.decode()


@pytest.fixture(scope="module")
def refusing():
    s = Server(env={"VORLANE_MAX_EXPIRY": "1d"}).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def clamping():
    s = Server(env={"VORLANE_MAX_EXPIRY": "1d", "VORLANE_EXPIRY_CAP": "clamp",
                    "VORLANE_DEFAULT_EXPIRY": "1h"}).start()
    yield s
    s.stop()


@pytest.mark.parametrize("asked", ["2d", "24h1s", None])
def test_beyond_the_maximum_is_refused_naming_it_on_every_path(refusing, asked):
    fields = {"content": "x"} | ({"expires_in": asked} if asked else {})
    assert refusing.json("POST", "/api/pastes", fields)[::2] == (
        400, {"error": "expires_in must be at most 1d"})
    status, text = terminal(refusing, f"?expires={asked}" if asked else "")
    assert status == 400 and text.startswith("expires_in must be at most 1d; try: ?expires="), text
    status, _, can = create_can(refusing, ([("expires_in", asked)] if asked else [])
                                + [("json_items", '[{"content": "x"}]')])
    assert (status, can) == (400, {"error": "expires_in must be at most 1d"})


def test_within_the_maximum_is_kept_as_asked(refusing):
    assert lifetime(refusing.create(expires_in="1d")) == DAY
    assert lifetime(refusing.create(expires_in="90m")) == 5400
    status, _, can = create_can(refusing, [("expires_in", "2h"),
                                           ("json_items", '[{"content": "x"}]')])
    assert status == 201 and can_lifetime(refusing, can["id"]) == 7200


def test_clamp_caps_and_the_default_fills_in(clamping):
    # The JSON create (the new page posts the same), the terminal upload and a can, each asking
    # too long and asking nothing.
    assert lifetime(clamping.create(expires_in="30d")) == DAY
    assert lifetime(clamping.create()) == 3600
    assert lifetime(clamping.create(expires_in="5m")) == 300
    for query, want in (("?expires=30d", DAY), ("", 3600)):
        status, body = terminal(clamping, query)
        assert status == 201 and lifetime(body) == want, body
    for fields, want in (([("expires_in", "9d")], DAY), ([], 3600)):
        status, _, can = create_can(clamping, fields + [("json_items", '[{"content": "x"}]')])
        assert status == 201 and can_lifetime(clamping, can["id"]) == want


def test_a_default_without_a_maximum_applies_and_never_stays_possible_otherwise(make_server):
    s = make_server(env={"VORLANE_DEFAULT_EXPIRY": "7d"}).start()
    assert lifetime(s.create()) == 7 * DAY
    assert lifetime(s.create(expires_in="400d")) == 400 * DAY


@pytest.fixture(scope="module")
def by_size():
    s = Server(env={"VORLANE_MAX_EXPIRY": "10d", "VORLANE_RETENTION": "size",
                    "VORLANE_EXPIRY_CAP": "clamp", "VORLANE_MAX_TEXT": "1000",
                    "VORLANE_MAX_ITEM": "4000"}).start()
    yield s
    s.stop()


# 10 days shrinking linearly to a tenth at 1000 bytes: 864000 - floor(777600 * size / 1000).
@pytest.mark.parametrize("size,longest", [(1, 863223), (100, 786240), (250, 669600),
                                          (500, 475200), (999, 87178), (1000, 86400)])
def test_retention_by_size_shortens_the_longest_lifetime(by_size, size, longest):
    assert lifetime(by_size.create(content="x" * size, expires_in="30d")) == longest
    # Asking for less than the bound keeps what was asked.
    assert lifetime(by_size.create(content="x" * size, expires_in="1h")) == 3600


def test_retention_by_size_judges_a_can_by_its_items_together(by_size):
    items = json.dumps([{"content": "x" * 300}, {"content": "y" * 200}])
    status, _, can = create_can(by_size, [("expires_in", "30d"), ("json_items", items)])
    assert status == 201 and can_lifetime(by_size, can["id"]) == 475200
    # Beyond the paste limit the bound stays at its tenth.
    status, _, can = create_can(by_size, [("json_items", json.dumps([{"content": "z" * 3000}]))])
    assert status == 201 and can_lifetime(by_size, can["id"]) == DAY


def test_retention_by_size_refuses_naming_the_size(make_server):
    s = make_server(env={"VORLANE_MAX_EXPIRY": "10d", "VORLANE_RETENTION": "size",
                         "VORLANE_MAX_TEXT": "1000"}).start()
    assert s.json("POST", "/api/pastes", {"content": "x" * 1000, "expires_in": "2d"})[::2] == (
        400, {"error": "expires_in must be at most 1d for content of 1000 bytes"})
    assert lifetime(s.create(content="x" * 1000, expires_in="1d")) == DAY


@pytest.mark.parametrize("env,message", [
    ({"VORLANE_MAX_EXPIRY": "1d", "VORLANE_DEFAULT_EXPIRY": "2d"},
     "VORLANE_DEFAULT_EXPIRY: 2d is beyond VORLANE_MAX_EXPIRY 1d"),
    ({"VORLANE_RETENTION": "size"},
     "VORLANE_RETENTION: size needs VORLANE_MAX_EXPIRY, the lifetime of the smallest content"),
    ({"VORLANE_MAX_EXPIRY": "a week"},
     'VORLANE_MAX_EXPIRY: time: invalid duration "a week"'),
    ({"VORLANE_MAX_EXPIRY": "0d"}, 'VORLANE_MAX_EXPIRY: "0d" is not a lifetime'),
])
def test_a_start_with_contradicting_retention_settings_is_refused(tmp_path, env, message):
    code, lines = run_to_exit(env | {"VORLANE_DB": str(tmp_path / "x.db"),
                                     "VORLANE_ADDR": "127.0.0.1:0"}, tmp_path)
    assert code == 1
    assert lines[-1].endswith(" " + message), lines


def health(server):
    return server.json("GET", "/api/health")


def test_a_full_database_refuses_creates_507_while_reads_and_deletes_go_on(make_server):
    first = make_server().start()
    kept = first.create(content="kept")
    gone = first.create(content="to delete")
    first.stop()
    # The same database with a bound it is already beyond.
    s = make_server(env={"VORLANE_DB": first.db_path, "VORLANE_MAX_DB_BYTES": "1KiB"}).start()
    full = "this server is out of storage space: new pastes are refused until room is freed; " \
           "reading and deleting still work"
    status, headers, body = s.json("POST", "/api/pastes", {"content": "more"})
    assert (status, body, headers.get("Retry-After")) == (507, {"error": full}, "60")
    status, text = terminal(s, "")
    assert status == 507 and text.startswith(full), text
    assert create_can(s, [("json_items", '[{"content": "x"}]')])[::2] == (507, {"error": full})
    # A create that is wrong anyway hears what is wrong with it first.
    assert s.json("POST", "/api/pastes", {"content": " "})[0] == 400

    assert s.json("GET", "/api/pastes/" + kept["id"])[0] == 200
    assert s.request("GET", "/raw/" + kept["id"])[::2] == (200, b"kept")
    assert s.json("DELETE", f"/api/pastes/{gone['id']}/redeem?token={gone['deletion_token']}")[
        ::2] == (200, {"status": "deleted"})

    status, _, h = health(s)
    assert status == 200 and h["status"] == "ok" and h["storage_full"] is True
    assert h["max_db_bytes"] == 1024 and h["db_bytes"] > 1024


def test_creates_count_towards_the_bound_before_the_next_measurement(make_server):
    probe = make_server().start()
    size = health(probe)[2]
    assert "storage_full" not in size  # no bound: health as it always was
    probe.stop()
    # Room for one paste of 64 KiB above what an empty database measures, whichever engine.
    s = make_server(env={"VORLANE_DB": probe.db_path, "VORLANE_MAX_DB_BYTES": "20MiB",
                         "VORLANE_MAX_TEXT": "8MiB"}).start()
    base = health(s)[2]
    assert base["storage_full"] is False and base["db_bytes"] < 20 << 20
    s.stop()
    bound = base["db_bytes"] + (64 << 10)
    s = make_server(env={"VORLANE_DB": probe.db_path, "VORLANE_MAX_DB_BYTES": str(bound),
                         "VORLANE_MAX_TEXT": "8MiB"}).start()
    # Bytes that do not compress, so the database itself grows past the bound too.
    s.create(content=base64.b64encode(random.Random(1).randbytes(300 << 10)).decode())
    # Counted at once: the next create is refused without waiting for the refresh, and the
    # measurement that crossing asks for finds the database past the bound.
    assert s.json("POST", "/api/pastes", {"content": "y"})[0] == 507
    time.sleep(0.5)
    assert s.json("POST", "/api/pastes", {"content": "y"})[0] == 507
    assert health(s)[2]["storage_full"] is True


BROWSER = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"


def heading(server, path):
    status, _, body = server.request("GET", path, headers={"Accept": BROWSER})
    assert status == 404, (path, status)
    page = body.decode()
    return page[page.index("<h1>") + 4:page.index("</h1>")]


def wait_for(check, seconds=10):
    deadline = time.time() + seconds
    while not check():
        assert time.time() < deadline, "timed out"
        time.sleep(0.1)


def test_a_dead_links_page_says_why_while_its_plain_answers_stay(make_server):
    s = make_server(env={"VORLANE_SWEEP_SECONDS": "1"}).start()
    items = [("json_items", '[{"content": "x"}]')]
    expired = s.create(expires_in="-1s")
    burned = s.create(burn_after_read=True)
    deleted = s.create()
    removed = s.create()
    removed_long_ago = s.create()
    purged = s.create()
    can = create_can(s, items)[2]
    removed_can = create_can(s, items)[2]
    old_can = create_can(s, items + [("expires_in", "1h")])[2]
    item = s.json("GET", f"/api/cans/{can['id']}")[2]["items"][0]["id"]

    assert s.json("GET", "/api/pastes/" + burned["id"])[0] == 200
    assert s.json("DELETE", f"/api/pastes/{deleted['id']}?token={deleted['deletion_token']}")[
        0] == 200
    for p in (removed, removed_long_ago):
        assert s.json("DELETE", f"/api/pastes/{p['id']}/redeem?token={p['deletion_token']}")[
            0] == 200
    assert s.json("DELETE", f"/api/cans/{can['id']}?token={can['deletion_token']}")[0] == 200
    assert s.json("DELETE", f"/api/cans/{removed_can['id']}/redeem?token="
                  f"{removed_can['deletion_token']}")[0] == 200
    with s.db() as db:
        db.execute("UPDATE paste_cans SET expires_at = 1 WHERE id = ?", (old_can["id"],))
        db.execute("UPDATE pastes SET deleted_at = 1 WHERE id = ?", (purged["id"],))
        db.execute("UPDATE gone_rows SET gone_at = 1 WHERE id = ?", (removed_long_ago["id"],))
    # The sweeper marks the expired ones and purges what was deleted long ago.
    wait_for(lambda: s.json("GET", "/api/pastes/" + expired["id"])[2] == {
        "error": "paste not found"})
    wait_for(lambda: s.json("GET", "/api/cans/" + old_can["id"])[2] == {"error": "can not found"})
    with s.db() as db:
        wait_for(lambda: not db.execute(
            "SELECT 1 FROM pastes WHERE id = ? UNION ALL SELECT 1 FROM gone_rows WHERE id = ?",
            (purged["id"], removed_long_ago["id"])).fetchall())

    for path, want in [
        (expired["id"], "This paste has expired"),
        (burned["id"], "This paste was burned after reading"),
        (deleted["id"], "This paste was deleted"),
        (removed["id"], "This paste was deleted"),  # removed at once, its id kept
        (removed_long_ago["id"], "Nothing here"),
        (purged["id"], "Nothing here"),
        (item, "This paste was deleted"),
        ("can/" + can["id"], "This can was deleted"),
        ("can/" + removed_can["id"], "This can was deleted"),
        ("can/" + old_can["id"], "This can has expired"),
        ("nosuch", "Nothing here"),
    ]:
        assert heading(s, "/" + path) == want, path
        # Clients that do not ask for a page, and the JSON reads, keep their answers.
        assert s.request("GET", "/" + path)[::2] == (404, b"404 page not found\n"), path
    for p in (expired, burned, deleted, removed, removed_long_ago, purged):
        assert s.json("GET", "/api/pastes/" + p["id"])[::2] == (404, {"error": "paste not found"})
    assert s.json("GET", "/api/cans/" + can["id"])[::2] == (404, {"error": "can not found"})
