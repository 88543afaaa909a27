"""HEAD on every route that answers GET, and raw reads of protected and burn-after-read pastes,
through the real binary."""

import json
import subprocess

import pytest

from conftest import fresh_source, header_values
from test_cans import made

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def head(server, path, headers=None):
    """A HEAD on its own connection, read to the close: (status, header pairs, bytes after the
    head). http.client would stop reading at the blank line, hiding a body sent by mistake."""
    lines = [f"HEAD {path} HTTP/1.1", "Host: t", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    reply = server.raw(("\r\n".join(lines) + "\r\n\r\n").encode())
    top, _, rest = reply.partition(b"\r\n\r\n")
    status_line, *fields = top.decode().split("\r\n")
    pairs = [tuple(f.split(": ", 1)) for f in fields]
    return int(status_line.split()[1]), pairs, rest


def comparable(pairs):
    """The header fields a HEAD must share with its GET: all but the date and the framing of
    the connection, which differ by connection, and the cookies a GET may set for the page it
    shows (a burn card's form nonce), which a HEAD, showing nothing, never sets."""
    return sorted((k, v) for k, v in pairs if k not in ("Date", "Connection", "Set-Cookie"))


def unlock(server, paste_id, password):
    status, hdrs, _ = server.request("POST", f"/{paste_id}", body=f"password={password}",
                                     headers=FORM)
    assert status == 200
    return header_values(hdrs, "Set-Cookie")[0].split(";")[0]


def live(server, paste_id):
    with server.db() as db:
        (deleted,), = db.execute("SELECT deleted_at FROM pastes WHERE id = ?", (paste_id,))
    return deleted is None


def views(server, paste_id):
    return server.json("GET", f"/api/pastes/{paste_id}")[2]["view_count"]


def test_head_answers_every_get_route_as_get_without_its_body_or_side_effects(server):
    open_ = server.create(content="line one\nline two\n", language="python", title="T")
    slug = server.create(content="by slug", custom_slug="head-slug")
    locked = server.create(content="locked text", password="pw")
    burns = {k: server.create(content=f"burn {k}", burn_after_read=True)
             for k in ("page", "raw", "json")}
    can = made(server, [("title", "c"), ("json_items", '[{"content": "item text"}]')])
    item = server.json("GET", f"/api/cans/{can['id']}")[2]["items"][0]["id"]
    cookie = {"Cookie": unlock(server, locked["id"], "pw")}
    pw = {"X-Paste-Password": "pw"}
    html = {"Accept": "text/html"}
    cases = [
        ("/", {}), ("/new", {}), ("/history", {}), ("/settings", {}),
        ("/static/app.css", {}), ("/favicon.ico", {}),
        (f"/{open_['id']}", {}), (f"/unlock/{open_['id']}", {}), ("/head-slug", {}),
        (f"/{locked['id']}", {}), (f"/{locked['id']}", cookie),
        (f"/{burns['page']['id']}", {}),
        (f"/raw/{open_['id']}", {}), (f"/raw/{open_['id']}?download=1", {}),
        (f"/raw/{locked['id']}", {}), (f"/raw/{locked['id']}", pw),
        (f"/raw/{locked['id']}", cookie), (f"/raw/{burns['raw']['id']}", {}),
        (f"/api/pastes/{open_['id']}", {}), (f"/api/pastes/{locked['id']}", pw),
        (f"/api/pastes/{burns['json']['id']}", {}),
        ("/api/public", {}), ("/api/public?limit=1", {}), ("/api/health", {}),
        (f"/api/cans/{can['id']}", {}), (f"/api/cans/{can['id']}/items/{item}", {}),
        (f"/can/{can['id']}", {}), (f"/api/cans/{can['id']}/archive?format=tar.gz", {}),
        ("/nosuch", {}), ("/nosuch", html), ("/raw/nosuch", {}), ("/api/nothing", {}),
    ]
    # Every HEAD first: none of them may count, burn or unlock anything.
    for path, headers in cases:
        status, hdrs, rest = head(server, path, headers)
        assert rest == b"", path
        assert header_values(hdrs, "Set-Cookie") == [], path
    assert [views(server, p["id"]) for p in (open_, slug)] == [0, 0]
    assert all(live(server, p["id"]) for p in burns.values())
    # Then each beside its GET, which may change what the next path shows (a view counted).
    for path, headers in cases:
        status, hdrs, rest = head(server, path, headers)
        # The same Host as the HEAD's: a page's QR code shows the origin the reader named.
        got, got_hdrs, body = server.request("GET", path, headers={"Host": "t", **headers})
        assert status == got, path
        assert comparable(hdrs) == comparable(got_hdrs), path
        assert header_values(hdrs, "Content-Length") == [str(len(body))], path
    # The GETs did count, and the raw and JSON reads burned.
    assert views(server, open_["id"]) > 0
    assert [live(server, burns[k]["id"]) for k in ("page", "raw", "json")] == [True, False, False]


def test_pipelined_head_leaves_nothing_before_the_next_answer(server):
    p = server.create(content="x" * 5000)
    reqs = (f"HEAD /raw/{p['id']} HTTP/1.1\r\nHost: t\r\n\r\n"
            f"GET /raw/{p['id']} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").encode()
    first, _, rest = server.raw(reqs).partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 200 ") and b"\r\nContent-Length: 5000" in first
    second, _, body = rest.partition(b"\r\n\r\n")
    assert second.startswith(b"HTTP/1.1 200 ")
    assert body == b"x" * 5000


def test_head_of_the_health_check_with_curl_and_wget(server):
    url = f"http://127.0.0.1:{server.port}/api/health"
    out = subprocess.run(["curl", "-sSI", "--max-time", "10", url], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    # Text mode reads the line ends as "\n".
    assert out.stdout.startswith("HTTP/1.1 200 OK\n")
    assert "\nContent-Type: application/json\n" in out.stdout
    spider = subprocess.run(["wget", "-q", "--spider", "--timeout=10", "--tries=1", url],
                            capture_output=True, timeout=20)
    assert spider.returncode == 0, spider.stderr


def test_raw_and_can_item_open_with_the_header_or_the_pages_cookie(server):
    p = server.create(content="secret text", password="pw", custom_slug="raw-locked")
    other = server.create(content="other", password="pw")
    cookie = unlock(server, p["id"], "pw")
    other_cookie = unlock(server, other["id"], "pw")
    refused = (401, b"password required\n")
    cases = [
        # (path, headers, (status, body))
        (p["raw_url"], {}, refused),
        (p["raw_url"] + "?password=pw", {}, refused),  # never from the address
        (p["raw_url"], {"X-Paste-Password": "wrong"}, refused),
        (p["raw_url"], {"X-Paste-Password": "pw"}, (200, b"secret text")),
        (p["raw_url"], {"Cookie": cookie}, (200, b"secret text")),
        ("/raw/raw-locked", {"Cookie": cookie}, (200, b"secret text")),
        (p["raw_url"] + "?download=1", {"Cookie": cookie}, (200, b"secret text")),
        (p["raw_url"], {"Cookie": other_cookie.replace(other["id"], p["id"])}, refused),
        (p["raw_url"], {"Cookie": f"pw_{p['id']}=1"}, refused),
    ]
    for path, headers, want in cases:
        status, hdrs, body = server.request("GET", path, headers=headers)
        assert (status, body) == want, (path, headers)
        assert header_values(hdrs, "Cache-Control") == ["private, no-store"], (path, headers)
        if status == 401:
            assert header_values(hdrs, "Content-Type") == ["text/plain; charset=utf-8"]
    status, hdrs, _ = server.request("GET", p["raw_url"] + "?download=1",
                                     headers={"Cookie": cookie})
    assert header_values(hdrs, "Content-Disposition")[0].startswith("attachment;")

    # A can item opens with its page's cookie as with the can's password.
    can = made(server, [("password", "cpw"), ("json_items", '[{"content": "in the can"}]')])
    listed = server.json("GET", f"/api/cans/{can['id']}", headers={"X-Paste-Password": "cpw"})
    item = listed[2]["items"][0]["id"]
    item_cookie = unlock(server, item, "cpw")
    item_path = f"/api/cans/{can['id']}/items/{item}"
    for headers, want in [({}, (401, b'{"error":"password required"}\n')),
                          ({"Cookie": cookie}, (401, b'{"error":"password required"}\n')),
                          ({"Cookie": item_cookie}, (200, b"in the can")),
                          ({"X-Paste-Password": "cpw"}, (200, b"in the can"))]:
        assert server.request("GET", item_path, headers=headers)[::2] == want, headers
    assert server.request("GET", f"/raw/{item}", headers={"Cookie": item_cookie})[::2] == (
        200, b"in the can")


def test_wrong_raw_passwords_spend_the_same_tries_as_the_other_reads(make_server):
    server = make_server(env={"VORLANE_PASSWORD_TRIES_PER_MINUTE": "3"}).start()
    p = server.create(content="limited", password="pw")
    cookie = unlock(server, p["id"], "pw")
    client = fresh_source()
    wrong = {"X-Paste-Password": "wrong"}
    for _ in range(3):
        assert server.request("GET", p["raw_url"], headers=wrong, source=client)[0] == 401
    # Out of tries on this paste from this client: the right password is not even derived, on
    # the raw path nor on the JSON read, which share the bucket.
    for path in (p["raw_url"], p["api_url"]):
        status, hdrs, _ = server.request("GET", path, headers={"X-Paste-Password": "pw"},
                                         source=client)
        assert status == 429, path
        assert int(header_values(hdrs, "Retry-After")[0]) > 0
    # The page's cookie needs no derivation, so it still opens; another client still may try.
    assert server.request("GET", p["raw_url"], headers={"Cookie": cookie},
                          source=client)[::2] == (200, b"limited")
    assert server.request("GET", p["raw_url"], headers={"X-Paste-Password": "pw"})[0] == 200
    # Wrong tries on the JSON read count against raw in turn.
    other = fresh_source()
    for _ in range(3):
        assert server.request("GET", p["api_url"], headers=wrong, source=other)[0] == 401
    assert server.request("GET", p["raw_url"], headers={"X-Paste-Password": "pw"},
                          source=other)[0] == 429


def test_raw_burns_a_burn_paste_once_after_its_password(server):
    p = server.create(content="read once", burn_after_read=True)
    status, hdrs, body = server.request("GET", p["raw_url"])
    assert (status, body) == (200, b"read once")
    assert header_values(hdrs, "Cache-Control") == ["private, no-store"]
    assert header_values(hdrs, "ETag") == []
    assert server.request("GET", p["raw_url"])[::2] == (404, b"not found\n")
    assert server.json("GET", p["api_url"])[::2] == (404, {"error": "paste not found"})

    # A refused read leaves it; the first read that opens it burns it.
    q = server.create(content="locked once", burn_after_read=True, password="pw")
    assert server.request("GET", q["raw_url"])[0] == 401
    assert server.request("GET", q["raw_url"], headers={"X-Paste-Password": "bad"})[0] == 401
    assert live(server, q["id"])
    assert server.request("GET", q["raw_url"], headers={"X-Paste-Password": "pw"})[::2] == (
        200, b"locked once")
    assert not live(server, q["id"])
    assert server.request("GET", q["raw_url"], headers={"X-Paste-Password": "pw"})[0] == 404
