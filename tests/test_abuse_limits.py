"""The limits and rules that keep the service up on the open internet, against the real binary
with small limits set by environment: can uploads, password guessing on every path (per client
and per record across clients), lookups that miss, the headers of every HTML answer, and what a
deletion leaves in the database."""

import json
import socket
import time

import pytest

from conftest import header_values
from test_cans import multipart

LIMITS = {
    "VORLANE_CANS_PER_MINUTE": "2",
    "VORLANE_PASSWORD_TRIES_PER_MINUTE": "2",
    "VORLANE_RECORD_PASSWORD_TRIES_PER_MINUTE": "4",
    "VORLANE_MISSES_PER_MINUTE": "3",
}
ONE_ITEM = ("json_items", json.dumps([{"title": "t", "content": "x"}]))


@pytest.fixture
def limited(make_server):
    return make_server(env=LIMITS).start()


def can_with_item(server, password=None, source=None):
    fields = [ONE_ITEM] + ([("password", password)] if password else [])
    body, headers = multipart(fields)
    status, _, can = server.json("POST", "/api/pastes/can", body, headers, source=source)
    assert status == 201, can
    with server.db() as db:
        (item,), = db.execute("SELECT id FROM pastes WHERE can_id = ?", (can["id"],))
    return can["id"], item


def create_can(server, fields, source):
    body, headers = multipart(fields)
    return server.json("POST", "/api/pastes/can", body, headers, source=source)


def test_can_uploads_have_a_bucket_per_client(limited):
    for _ in range(2):
        assert create_can(limited, [ONE_ITEM], source="127.9.0.1")[0] == 201
    status, headers, body = create_can(limited, [ONE_ITEM], source="127.9.0.1")
    assert (status, body) == (429, {"error": "rate limit exceeded"})
    assert headers["Retry-After"] == "30"
    # The refusal comes before the body: the head of a large upload alone is answered at once.
    with socket.create_connection(("127.0.0.1", limited.port), timeout=5,
                                  source_address=("127.9.0.1", 0)) as s:
        s.sendall(b"POST /api/pastes/can HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data;"
                  b" boundary=b\r\nContent-Length: 100000000\r\n\r\n")
        began = time.monotonic()
        head = s.recv(65536)
    assert head.startswith(b"HTTP/1.1 429") and time.monotonic() - began < 2, head
    assert create_can(limited, [ONE_ITEM], source="127.9.0.2")[0] == 201
    # Several files uploaded to / make a can and answer to the same bucket; one file is a paste.
    for files, want in [(2, 429), (1, 201)]:
        body, headers = multipart(files=[("file", f"f{i}.txt", b"x") for i in range(files)])
        status, hdrs, text = limited.request("POST", "/", body, headers, source="127.9.0.1")
        assert status == want, text
        if want == 429:
            assert header_values(hdrs, "Retry-After") == ["30"] and b"rate limit" in text
    # Paste creation is another bucket.
    assert limited.json("POST", "/api/pastes", {"content": "x"}, source="127.9.0.1")[0] == 201


def test_wrong_passwords_are_limited_on_every_path_per_client_and_per_record(limited):
    paste = limited.create(content="secret", password="right")["id"]
    can, item = can_with_item(limited, password="right")
    wrong, right = {"X-Paste-Password": "wrong"}, {"X-Paste-Password": "right"}
    # The routes of one record share its buckets: two wrong tries from one client on any of them.
    for routes in ([f"/api/pastes/{paste}"],
                   [f"/api/cans/{can}", f"/can/{can}", f"/api/cans/{can}/items/{item}",
                    f"/api/pastes/{item}"]):
        src = "127.9.1.1"
        assert limited.request("GET", routes[0], headers=wrong, source=src)[0] == 401
        assert limited.request("GET", routes[-1], headers=wrong, source=src)[0] == 401
        for path in routes:
            status, headers, _ = limited.request("GET", path, headers=right, source=src)
            assert status == 429, path
            assert int(header_values(headers, "Retry-After")[0]) == 30, path
        # Right passwords from others cost nothing; two more wrong ones from new addresses spend
        # the record's bucket, and then nobody may try until a token is back.
        for _ in range(5):
            assert limited.request("GET", routes[0], headers=right)[0] == 200
        for src in ("127.9.1.2", "127.9.1.3"):
            assert limited.request("GET", routes[-1], headers=wrong, source=src)[0] == 401
        status, headers, body = limited.request("GET", routes[0], headers=right,
                                                source="127.9.1.4")
        assert (status, json.loads(body)) == (429, {"error": "rate limit exceeded"})
        assert int(header_values(headers, "Retry-After")[0]) == 15
    # No password presented is no guess: it is answered 401 and charged nothing.
    other = limited.create(content="s", password="pw")["id"]
    for _ in range(6):
        assert limited.request("GET", f"/api/pastes/{other}", source="127.9.1.5")[0] == 401
    assert limited.request("GET", f"/api/pastes/{other}", headers={"X-Paste-Password": "pw"},
                           source="127.9.1.5")[0] == 200


def test_a_cookie_holder_is_never_refused_by_the_password_limits(limited):
    paste = limited.create(content="opened once", password="right")["id"]
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    holder = "127.9.4.1"
    status, headers, _ = limited.request("POST", f"/{paste}", body="password=right",
                                         headers=form, source=holder)
    assert status == 200
    cookie = {"Cookie": dict(headers)["Set-Cookie"].split(";")[0]}
    # Wrong tries from elsewhere spend the record's bucket: now even the right password waits.
    for n in range(4):
        assert limited.request("POST", f"/{paste}", body="password=wrong", headers=form,
                               source=f"127.9.4.{10 + n}")[0] == 200  # the form again
    assert limited.request("GET", f"/api/pastes/{paste}", headers={"X-Paste-Password": "right"},
                           source="127.9.4.20")[0] == 429
    # The cookie needs no derivation: its holder reads the page, and posting the form again (more
    # often than one client's own bucket allows) unlocks it as well.
    for _ in range(3):
        status, _, page = limited.request("GET", f"/{paste}", headers=cookie, source=holder)
        assert status == 200 and b"opened once" in page
        status, hdrs, page = limited.request("POST", f"/unlock/{paste}", headers={**form, **cookie},
                                             body="password=&next=/" + paste, source=holder)
        assert (status, dict(hdrs).get("Location")) == (303, "/" + paste)
        status, _, page = limited.request("POST", f"/{paste}", headers={**form, **cookie},
                                          body="password=wrong", source=holder)
        assert status == 200 and b"opened once" in page
    # A cookie of another paste proves nothing here.
    other = limited.create(content="x", password="right")["id"]
    status, _, page = limited.request("GET", f"/{other}", headers={
        "Cookie": cookie["Cookie"].replace(paste, other)}, source=holder)
    assert status == 200 and b"opened once" not in page and b'name="password"' in page


def test_misses_are_limited_per_client_and_then_every_lookup_is_refused(limited):
    paste = limited.create(content="here")["id"]
    src = "127.9.2.1"
    for path in ["/api/pastes/nosuch", "/raw/nosuch", "/api/cans/nosuchcn"]:
        assert limited.request("GET", path, source=src)[0] == 404
    for path in ["/can/nosuchcn", f"/raw/{paste}", f"/{paste}", f"/api/pastes/{paste}"]:
        status, headers, body = limited.request("GET", path, source=src)
        assert (status, json.loads(body)) == (429, {"error": "rate limit exceeded"}), path
        assert header_values(headers, "Retry-After") == ["20"], path
    # Hits cost nothing, and other clients are not touched.
    for _ in range(10):
        assert limited.request("GET", f"/raw/{paste}", source="127.9.2.2")[0] == 200
    assert limited.request("GET", "/nosuch", source="127.9.2.2")[0] == 404
    # The health check names no id and is never limited.
    assert limited.request("GET", "/api/health", source=src)[0] == 200


# Names no record can have: NUL, invalid UTF-8, a letter outside ASCII, a dot, one character too
# long for a custom slug, and for cans one outside the id alphabet or of another length.
BAD_PASTE_NAMES = ["%00", "ab%00cd", "%FF", "abc%FFdef", "caf%C3%A9", "a.b", "x" * 65]
BAD_CAN_NAMES = ["%00", "abcd%00fg", "%FF", "abcd%FFfg", "abcdefgi", "abcdefg", "abcdefghj"]
JSON_MISS = {"error": "paste not found"}
PAGE_MISS = b"404 page not found\n"
BAD_NAME_ROUTES = [
    ("GET", "/api/pastes/{}", BAD_PASTE_NAMES, JSON_MISS),
    ("GET", "/raw/{}", BAD_PASTE_NAMES, b"not found\n"),
    ("GET", "/{}", BAD_PASTE_NAMES, PAGE_MISS),
    ("GET", "/unlock/{}", BAD_PASTE_NAMES, PAGE_MISS),
    ("POST", "/unlock/{}", BAD_PASTE_NAMES, PAGE_MISS),
    ("DELETE", "/api/pastes/{}?token=t", BAD_PASTE_NAMES, JSON_MISS),
    ("DELETE", "/api/pastes/{}/redeem?token=t", BAD_PASTE_NAMES, JSON_MISS),
    ("GET", "/api/cans/abcdefgh/items/{}", BAD_PASTE_NAMES, {"error": "item not found"}),
    ("GET", "/api/cans/{}", BAD_CAN_NAMES, {"error": "can not found"}),
    ("GET", "/can/{}", BAD_CAN_NAMES, PAGE_MISS),
]


def test_names_no_record_can_have_are_misses_on_every_route(limited):
    paste = limited.create(content="here")["id"]
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    for n, (method, route, names, miss) in enumerate(BAD_NAME_ROUTES):
        src = f"127.9.3.{n + 1}"
        # The first three are answered as the route's own miss, and each is charged as one.
        for name in names[:3]:
            status, _, body = limited.request(method, route.format(name),
                                              body="password=x" if method == "POST" else None,
                                              headers=form if method == "POST" else None,
                                              source=src)
            got = json.loads(body) if isinstance(miss, dict) else body
            assert (status, got) == (404, miss), (method, route, name)
        assert limited.request("GET", f"/raw/{paste}", source=src)[0] == 429, route
        # The other names, from a fresh address each, are misses too.
        for name in names[3:]:
            assert limited.request(method, route.format(name))[0] == 404, (route, name)
    # No name reached the database: nothing failed there, on either engine.
    log = limited.read_log()
    assert "storage failure" not in log and "db error" not in log, log[-2000:]


HTML_ROUTES = ["/new", "/history", "/settings", "/{paste}", "/{locked}", "/unlock/{locked}",
               "/can/{can}", "/nosuch", "/", "/static/"]


def test_every_html_answer_carries_the_browser_safety_headers(server):
    ids = {"paste": server.create()["id"], "locked": server.create(password="pw")["id"],
           "can": can_with_item(server)[0]}
    for route in HTML_ROUTES:
        path = route.format(**ids)
        status, headers, body = server.request("GET", path)
        csp = header_values(headers, "Content-Security-Policy")
        assert len(csp) == 1, path
        for part in ["default-src 'none'", "frame-ancestors 'none'", "object-src 'none'",
                     "base-uri 'none'"]:
            assert part in csp[0], (path, csp)
        assert "unsafe-inline" not in csp[0]
        assert header_values(headers, "X-Content-Type-Options") == ["nosniff"], path
        assert header_values(headers, "Referrer-Policy") == ["no-referrer"], path
        # A page with scripts names each by its hash; one without runs none.
        if b"<script>" in body:
            assert "script-src 'sha256-" in csp[0], path
        else:
            assert "script-src 'none'" in csp[0], path
    # Author content keeps its sandbox.
    status, headers, _ = server.request("GET", "/raw/" + ids["paste"])
    assert header_values(headers, "Content-Security-Policy") == ["sandbox"]


def test_a_deleted_paste_keeps_its_row_but_not_its_words(server):
    made = server.create(content="my secret words", title="private", password="pw",
                         custom_slug="keep-me")
    status, _, _ = server.request("DELETE", f"/api/pastes/{made['id']}?token="
                                  + made["deletion_token"])
    assert status == 200
    with server.db() as db:
        row = db.execute("SELECT content, title, password_hash, custom_slug, deleted_at IS NOT NULL "
                         "FROM pastes WHERE id = ?", (made["id"],)).fetchone()
    assert row == ("", None, None, "keep-me", 1)
    # The slug stays reserved while the row does.
    status, _, body = server.json("POST", "/api/pastes", {"content": "x", "custom_slug": "keep-me"})
    assert status == 400


def test_the_paste_page_never_reads_a_token_from_the_query(server):
    made = server.create(content="x")
    status, _, body = server.request("GET", f"/{made['id']}?created=1&token="
                                     + made["deletion_token"])
    assert status == 200 and b"created-banner" in body
    assert made["deletion_token"].encode() not in body
