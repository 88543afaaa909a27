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
    assert f'<li><a href="/api/cans/{cid}/items/{empty}">{empty}</a> (text/plain)</li>' in body
    assert f'<li><a href="/api/cans/{cid}/items/{ids["a.txt"]}">a.txt</a> (text/plain)</li>' in body
    assert f'">b&lt;1&gt;.png</a> (image/png)</li>' in body
    assert "3 items, each linked to its bytes:" in body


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


def test_password_and_not_found(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}])),
                               ("password", "pw")])
    cid = can["id"]
    assert page(server, f"/can/{cid}")[::2] == (401, "password required\n")
    assert page(server, f"/can/{cid}", {"X-Paste-Password": "nope"})[0] == 401
    assert page(server, f"/can/{cid}", {"X-Paste-Password": "pw"})[0] == 200
    assert page(server, f"/can/{cid}?password=pw")[0] == 200
    paste = server.create()
    for path in ["/can/nosuchcan", "/can/" + paste["id"]]:
        status, headers, body = page(server, path)
        assert (status, body) == (404, "404 page not found\n")
        assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]
