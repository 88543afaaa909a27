"""Rules every create shares, whichever front receives it, through the real binary: one expiry
syntax, a language the service knows, and absolute links where the origin is vouched for."""

import json

import pytest

from conftest import Server
from test_cans import create_can, multipart

BASE = "https://paste.example.org/p"
PROXY = "127.0.0.0/8"  # every test client is on loopback


@pytest.fixture(scope="module")
def configured():
    s = Server(env={"VORLANE_BASE_URL": BASE + "/"}).start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def proxied():
    s = Server(env={"VORLANE_TRUSTED_PROXIES": PROXY}).start()
    yield s
    s.stop()


def upload(server, body=b"hi", query="", headers=None):
    return server.request("POST", "/" + query, body, headers)


@pytest.mark.parametrize("expires,seconds", [("7d", 7 * 86400), ("0d", 0), ("1h30m", 5400),
                                             ("106751d", 106751 * 86400)])
def test_json_creates_take_whole_days(server, expires, seconds):
    p = server.create(expires_in=expires)
    assert p["expires_at"] == p["created_at"] + seconds
    # The can API reads the same syntax.
    status, _, can = create_can(server, [("expires_in", expires),
                                         ("json_items", '[{"content": "x"}]')])
    assert status == 201, can
    with server.db() as db:
        created, expiry = db.execute("SELECT created_at, expires_at FROM paste_cans WHERE id=?",
                                     (can["id"],)).fetchone()
    assert expiry == created + seconds


@pytest.mark.parametrize("expires,message", [
    ("106752d", "invalid expires_in: at most 106751 days"),
    ("1d12h", 'invalid expires_in: time: unknown unit "d" in duration "1d12h"'),
    ("-7d", 'invalid expires_in: time: unknown unit "d" in duration "-7d"'),
])
def test_days_keep_the_terminals_bounds(server, expires, message):
    assert server.json("POST", "/api/pastes", {"content": "x", "expires_in": expires})[::2] == (
        400, {"error": message})


def test_links_are_absolute_only_where_the_origin_is_vouched_for(server, configured, proxied):
    # No setting and no trusted proxy: the answer is as it always was, whatever Host says.
    status, _, plain = server.json("POST", "/api/pastes", {"content": "x"},
                                   headers={"Host": "evil.example"})
    assert status == 201
    assert not {"link", "raw_link", "api_link"} & set(plain)
    pid = plain["id"]
    assert (plain["url"], plain["raw_url"], plain["api_url"]) == (
        f"/{pid}", f"/raw/{pid}", f"/api/pastes/{pid}")

    status, headers, p = configured.json("POST", "/api/pastes", {"content": "x",
                                                                 "custom_slug": "linked"})
    assert status == 201
    pid = p["id"]
    assert (p["url"], p["link"]) == (f"/{pid}", f"{BASE}/{pid}")
    assert (p["raw_url"], p["raw_link"]) == (f"/raw/{pid}", f"{BASE}/raw/{pid}")
    assert (p["api_url"], p["api_link"]) == (f"/api/pastes/{pid}", f"{BASE}/api/pastes/{pid}")
    assert headers["Location"] == f"{BASE}/{pid}"

    # A trusted proxy's forwarded origin, on the can's create and read answers too.
    fwd = {"X-Forwarded-Proto": "https", "X-Forwarded-Host": "paste.example.net"}
    body, form = multipart([("json_items", '[{"content": "x"}]')])
    status, _, can = proxied.json("POST", "/api/pastes/can", body, {**form, **fwd})
    assert status == 201
    assert (can["url"], can["link"]) == (f"/can/{can['id']}",
                                         f"https://paste.example.net/can/{can['id']}")
    status, _, read = proxied.json("GET", can["url"].replace("/can/", "/api/cans/"), headers=fwd)
    assert status == 200
    item = read["items"][0]
    assert item["link"] == "https://paste.example.net" + item["url"]
    # Without the forwarded headers the read has no absolute link.
    read = proxied.json("GET", can["url"].replace("/can/", "/api/cans/"))[2]
    assert "link" not in read["items"][0]

    # The terminal's JSON answer is the JSON create's.
    status, _, t = configured.json("POST", "/", b"hi", {"Accept": "application/json"})
    assert status == 201 and t["link"] == f"{BASE}/{t['id']}"


def test_terminal_prints_the_custom_slugs_link(configured):
    status, headers, body = upload(configured, query="?slug=my-name")
    assert status == 201
    lines = body.decode().splitlines()
    assert lines[0] == f"{BASE}/my-name"
    assert dict(headers)["Location"] == f"{BASE}/my-name"
    # The link opens the paste; the JSON answer keeps the generated id.
    assert configured.request("GET", "/raw/my-name")[::2] == (200, b"hi")
    status, _, j = configured.json("POST", "/?slug=other-name", b"hi",
                                   {"Accept": "application/json"})
    assert status == 201 and j["url"] == "/" + j["id"] and j["id"] != "other-name"
    # Without a slug, the generated id's link as before.
    first = upload(configured)[2].decode().splitlines()[0]
    assert first.startswith(BASE + "/") and len(first) == len(BASE) + 7


# "auto" leaves the choice to the service (tests/test_upload_language.py).
@pytest.mark.parametrize("lang", [None, "", "text", "PY", " go ", "c++", "golang"])
def test_languages_known_or_kept_as_today_are_stored_as_sent(server, lang):
    p = server.create(language=lang)
    assert server.json("GET", p["api_url"])[2]["language"] == lang


def test_an_unknown_language_is_refused_on_every_create(server):
    """The JSON create, the terminal upload (raw body, one file, several files as a can, JSON
    asked for) and the can API's text items: 400 naming the known keys, nothing stored."""
    def refused(message):
        assert message.startswith('unknown language "cobol"; known: go, python, '), message
        assert message.endswith(", text")

    with server.db() as db:
        before = db.execute("SELECT COUNT(*) FROM pastes").fetchone()[0]
    status, _, body = server.json("POST", "/api/pastes", {"content": "x", "language": "cobol"})
    assert status == 400
    refused(body["error"])

    status, _, text = upload(server, query="?lang=cobol")
    assert status == 400
    message, hint = text.decode().rstrip("\n").split("; try: ")
    refused(message)
    assert "?lang=" in hint
    status, _, body = server.json("POST", "/", b"hi", {"X-Lang": "cobol",
                                                       "Accept": "application/json"})
    assert status == 400
    refused(body["error"])
    for files in ([("file", "a.txt", b"one")], [("file", "a.txt", b"one"), ("file", "b", b"2")]):
        body, form = multipart([], files)
        status, _, text = server.request("POST", "/?lang=cobol", body, form)
        assert status == 400
        refused(text.decode().split("; try: ")[0])

    status, _, body = create_can(server, [("json_items", json.dumps(
        [{"content": "x", "language": "go"}, {"content": "y", "language": "cobol"}]))])
    assert status == 400
    refused(body["error"])
    with server.db() as db:
        assert db.execute("SELECT COUNT(*) FROM pastes").fetchone()[0] == before
