"""GET /can/{id}: the listing page of a can."""

import json

from conftest import header_values
from test_cans import made


def page(server, path, headers=None):
    status, hdrs, body = server.request("GET", path, headers=headers)
    return status, hdrs, body.decode()


def test_lists_items_with_escaped_labels(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}]))],
               files=[("f", "a.txt", b"aaa"), ("f", "b<1>.png", b"bbb")])
    cid = can["id"]
    status, headers, body = page(server, f"/can/{cid}")
    assert status == 200
    assert header_values(headers, "Content-Type") == ["text/html; charset=utf-8"]
    items = server.json("GET", f"/api/cans/{cid}")[2]["items"]
    ids = {i["title"]: i["id"] for i in items}
    assert f"<h1>can/{cid}</h1>" in body
    assert body.count("<main") == 1 and body.count("<h1") == 1
    # An item without a title is labelled by its id, so no link is nameless.
    empty = ids[""]
    assert (f'<a class="can-item-name" href="/api/cans/{cid}/items/{empty}">{empty}</a> '
            '<span class="can-item-meta">text/plain · 1 B</span>') in body
    assert f'href="/api/cans/{cid}/items/{ids["a.txt"]}">a.txt</a>' in body
    assert '">b&lt;1&gt;.png</a> <span class="can-item-meta">image/png · 3 B</span>' in body
    # Texts are shown highlighted, images from the item's own address.
    assert '<pre class="codebody can-code" tabindex="0" aria-label="a.txt">aaa</pre>' in body
    assert f'<img class="can-preview" src="/api/cans/{cid}/items/{ids["b<1>.png"]}"' in body
    assert "3 items, 7 B in all:" in body
    for fmt in ("zip", "tar.gz"):
        assert f'href="/api/cans/{cid}/archive?format={fmt}"' in body


def test_absent_title_shows_the_id_and_an_expired_can_is_gone(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}])),
                               ("expires_in", "1h")])
    cid = can["id"]
    with server.db() as db:
        db.execute("UPDATE pastes SET title = NULL WHERE can_id = ?", (cid,))
        item = db.execute("SELECT id FROM pastes WHERE can_id = ?", (cid,)).fetchone()[0]
    status, _, body = page(server, f"/can/{cid}")
    assert status == 200
    assert f">{item}</a>" in body
    with server.db() as db:
        db.execute("UPDATE paste_cans SET expires_at = 1 WHERE id = ?", (cid,))
    assert page(server, f"/can/{cid}")[::2] == (404, "can expired\n")


def test_a_browser_unlocks_a_protected_can_with_its_form(server):
    can = made(server, fields=[("json_items", json.dumps([{"title": "note", "content": "inside"}])),
                               ("password", "pw")])
    cid = can["id"]
    html = {"Accept": "text/html"}
    form = {"Accept": "text/html", "Content-Type": "application/x-www-form-urlencoded"}
    # Still 401, but with the form, which posts back to the page.
    status, headers, body = page(server, f"/can/{cid}", html)
    assert status == 401 and "This can is locked" in body and '<form method="post">' in body
    assert "private" in header_values(headers, "Cache-Control")[0]
    assert "Wrong password" not in body
    status, _, body = server.request("POST", f"/can/{cid}", body="password=nope", headers=form)
    assert status == 401 and b"Wrong password" in body
    status, headers, body = server.request("POST", f"/can/{cid}", body="password=pw",
                                           headers=form)
    assert status == 200 and b"inside" in body
    [cookie] = header_values(headers, "Set-Cookie")
    assert page(server, f"/can/{cid}", {**html, "Cookie": cookie.split(";")[0]})[0] == 200
    # Clients that do not ask for a page keep the plain refusal.
    assert server.request("POST", f"/can/{cid}", body="password=nope",
                          headers={"Content-Type": "application/x-www-form-urlencoded"})[::2] == (
        401, b"password required\n")


def test_password_and_not_found(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}])),
                               ("password", "pw")])
    cid = can["id"]
    assert page(server, f"/can/{cid}")[::2] == (401, "password required\n")
    assert page(server, f"/can/{cid}", {"X-Paste-Password": "nope"})[0] == 401
    status, headers, _ = page(server, f"/can/{cid}", {"X-Paste-Password": "pw"})
    assert status == 200
    assert "private" in header_values(headers, "Cache-Control")[0]
    # The password sets the can's unlock cookie, which then opens the page, its items and its
    # archive without it (the page's previews and links carry none).
    [cookie] = header_values(headers, "Set-Cookie")
    assert cookie.startswith(f"pw_{cid}=") and "HttpOnly" in cookie
    jar = {"Cookie": cookie.split(";")[0]}
    head = server.request("HEAD", f"/can/{cid}", headers={"X-Paste-Password": "pw"})
    assert head[0] == 200 and header_values(head[1], "Set-Cookie") == []
    status, headers, _ = page(server, f"/can/{cid}", jar)
    assert status == 200 and header_values(headers, "Set-Cookie") == []
    item = server.json("GET", f"/api/cans/{cid}?password=pw")[2]["items"][0]["id"]
    assert server.request("GET", f"/api/cans/{cid}/items/{item}", headers=jar)[0] == 200
    assert server.request("GET", f"/api/cans/{cid}/archive", headers=jar)[0] == 200
    assert server.request("GET", f"/api/cans/{cid}/archive")[0] == 401
    assert page(server, f"/can/{cid}?password=pw")[0] == 200
    paste = server.create()
    for path in ["/can/nosuchcan", "/can/" + paste["id"]]:
        status, headers, body = page(server, path)
        assert (status, body) == (404, "404 page not found\n")
        assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]
