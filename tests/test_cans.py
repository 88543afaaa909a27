"""Cans: creation from multipart forms, the JSON listing and the item endpoint."""

import json
import socket
import time

import pytest

from conftest import ON_POSTGRES, header_values

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\xff\xfe\x00"


def multipart(fields=(), files=(), boundary="vorlane-test-boundary"):
    """A multipart/form-data body: `fields` as (name, text) pairs, `files` as (field, file name,
    bytes) triples. Returns the body and its Content-Type header."""
    out = []
    for name, value in fields:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
                   + (value.encode() if isinstance(value, str) else value) + b"\r\n")
    for field, filename, data in files:
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; '
                   f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n'
                   .encode() + data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def send_tolerantly(server, head, body):
    """Sends a request whose body the server may stop reading, then returns what it answered."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as conn:
        conn.sendall(head)
        try:
            for i in range(0, len(body), 1 << 16):
                conn.sendall(body[i:i + (1 << 16)])
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        try:
            while chunk := conn.recv(1 << 16):
                chunks.append(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        return b"".join(chunks)


def create_can(server, fields=(), files=(), query=""):
    body, headers = multipart(fields, files)
    return server.json("POST", "/api/pastes/can" + query, body, headers)


def made(server, fields=(), files=(), query=""):
    status, _, body = create_can(server, fields, files, query)
    assert status == 201, body
    return body


def listing(server, can_id, headers=None):
    return server.json("GET", f"/api/cans/{can_id}", headers=headers)


def row_counts(server):
    with server.db() as db:
        return (db.execute("SELECT COUNT(*) FROM paste_cans").fetchone()[0],
                db.execute("SELECT COUNT(*) FROM pastes").fetchone()[0])


def can_row(server, can_id):
    with server.db() as db:
        return db.dicts("SELECT * FROM paste_cans WHERE id = ?", (can_id,))[0]


def item_rows(server, can_id):
    with server.db() as db:
        return db.dicts("SELECT * FROM pastes WHERE can_id = ? ORDER BY rowid", (can_id,))


@pytest.mark.parametrize("body,headers", [
    (b'{"json_items": "[]"}', {"Content-Type": "application/json"}),
    (b"title=x", {"Content-Type": "application/x-www-form-urlencoded"}),
    (b"--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nx\r\n",  # no close delimiter
     {"Content-Type": "multipart/form-data; boundary=b"}),
    (b"--b--\r\n", {"Content-Type": "multipart/form-data"}),  # no boundary
    (b"", {}),
])
def test_not_a_multipart_form(server, body, headers):
    status, _, got = server.json("POST", "/api/pastes/can", body, headers)
    assert (status, got) == (400, {"error": "multipart form required"})


ONE_ITEM = ("json_items", '[{"content": "x"}]')


@pytest.mark.parametrize("fields,status,message", [
    ([("visibility", "Public"), ONE_ITEM], 400, "visibility must be public or unlisted"),
    ([("visibility", "Public"), ("expires_in", "7d"), ("json_items", "[5]")], 400,
     "visibility must be public or unlisted"),
    ([("expires_in", "1.5d"), ONE_ITEM], 400, "invalid expires_in"),
    ([("expires_in", "1 h"), ("json_items", "[5]")], 400, "invalid expires_in"),
    ([("json_items", '[{"content": 5}]')], 400, "invalid json_items"),
    ([("json_items", '[{"content": "x"}] trailing')], 400, "invalid json_items"),
    ([("json_items", '{"content": "x"}')], 400, "invalid json_items"),
    ([("json_items", '["x"]')], 400, "invalid json_items"),
    ([("json_items", "[")], 400, "invalid json_items"),
    ([("json_items", "[]")], 400, "can needs at least one item (files or json_items)"),
    ([("json_items", "null")], 400, "can needs at least one item (files or json_items)"),
    ([("title", "t")], 400, "can needs at least one item (files or json_items)"),
])
def test_first_failing_check_decides_the_refusal_and_nothing_is_stored(server, fields, status,
                                                                       message):
    # Visibility is checked before expiry, expiry before the items, so a request with several
    # faults gets the first one's message.
    before = row_counts(server)
    got_status, _, got = create_can(server, fields, [("f", "a.txt", b"file")]
                                    if message == "invalid json_items" else [])
    assert (got_status, got) == (status, {"error": message})
    assert row_counts(server) == before


def test_text_items_and_a_file(server):
    body = made(server, [("title", "bundle"), ("description", "about"), ("json_items", json.dumps(
        [{"content": "one", "title": "first", "extra": 1}, {"language": "go", "title": None},
         None]))],
        [("upload", "notes.txt", b"from a file")])
    assert list(body) == ["deletion_token", "id", "items", "url"]
    can_id = body["id"]
    assert body["items"] == 4 and body["url"] == "/can/" + can_id
    assert len(can_id) == 8

    row = can_row(server, can_id)
    assert (row["title"], row["description"], row["visibility"]) == ("bundle", "about", "public")
    assert row["password_hash"] is None and row["expires_at"] is None
    items = item_rows(server, can_id)
    # Items that name no language get the one their name or content tells, as uploads do.
    assert [(i["title"], i["content"], i["content_type"], i["language"]) for i in items] == [
        ("first", "one", "text/plain", "text"),
        ("", "", "text/plain", "go"),
        ("", "", "text/plain", "text"),
        ("notes.txt", "from a file", "text/plain", "text"),
    ]
    for i in items:
        assert len(i["id"]) == 6
        assert (i["visibility"], i["created_at"]) == ("unlisted", row["created_at"])
        assert (i["expires_at"], i["password_hash"], i["custom_slug"], i["deletion_token"],
                i["burn_after_read"], i["view_count"]) == (None, None, None, None, 0, 0)

    status, _, got = listing(server, can_id)
    assert status == 200
    assert list(got) == ["created_at", "id", "items", "title", "visibility"]
    assert (got["id"], got["title"], got["visibility"], got["created_at"]) == (
        can_id, "bundle", "public", row["created_at"])
    assert [list(m) for m in got["items"]] == [["id", "title", "content_type", "size", "url"]] * 4
    assert [(m["id"], m["title"], m["size"]) for m in got["items"]] == [
        (i["id"], i["title"], len(i["content"].encode())) for i in items]
    assert all(m["url"] == "/api/pastes/" + m["id"] for m in got["items"])

    # Items read like pastes, with their empty language as a string; they are never public.
    status, _, paste = server.json("GET", got["items"][0]["url"])
    assert status == 200
    assert (paste["content"], paste["language"], paste["visibility"]) == ("one", "text", "unlisted")
    status, _, public = server.json("GET", "/api/public?limit=100")
    assert not {i["id"] for i in items} & {p["id"] for p in public["items"]}


def test_fields_from_the_query_come_first(server):
    body = made(server, [("title", "from body"), ("visibility", "public"), ONE_ITEM],
                query="?title=from+query&visibility=unlisted")
    got = listing(server, body["id"])[2]
    assert (got["title"], got["visibility"]) == ("from query", "unlisted")


def test_content_types_and_titles_of_files(server):
    files = [
        ("a", "PHOTO.JPG", b"not really a jpeg"),
        ("a", "image.txt", PNG[:9]),
        ("a", "short.txt", PNG[:8]),
        ("b", "dir/a.png", b"hello"),
        ("c", "doc.pdf", b"%PDF"),
        ("c", "empty.gif", b""),
    ]
    body = made(server, files=files)
    assert body["items"] == 6
    got = listing(server, body["id"])[2]["items"]
    by_title = {m["title"]: (m["content_type"], m["size"]) for m in got}
    assert by_title == {
        "PHOTO.JPG": ("image/jpeg", 17),
        "image.txt": ("image/png", 9),
        # Too short for the name-blind PNG check, but all eight bytes of PNG's signature, which
        # the sniffing of bytes that are not text knows.
        "short.txt": ("image/png", 8),
        "a.png": ("image/png", 5),
        "doc.pdf": ("application/pdf", 4),
        "empty.gif": ("image/gif", 0),
    }
    # Within a field the files keep the request's order.
    titles = [m["title"] for m in got]
    assert titles.index("PHOTO.JPG") < titles.index("image.txt") < titles.index("short.txt")


def test_png_bytes_come_back_exactly(server):
    body = made(server, files=[("f", "pic.png", PNG)])
    item = listing(server, body["id"])[2]["items"][0]
    status, headers, data = server.request("GET", f"/api/cans/{body['id']}/items/{item['id']}")
    assert (status, data) == (200, PNG)
    assert header_values(headers, "Content-Type") == ["image/png"]
    assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]
    assert header_values(headers, "Content-Security-Policy") == ["sandbox"]
    # Served neither as a view nor as a burn.
    with server.db() as db:
        assert db.execute("SELECT view_count FROM pastes WHERE id = ?",
                          (item["id"],)).fetchone() == (0,)


def test_two_byte_letter_has_size_two(server):
    body = made(server, [("json_items", '[{"content": "\\u00e9"}]')])
    assert listing(server, body["id"])[2]["items"][0]["size"] == 2


def test_item_endpoint_lookups(server):
    body = made(server, [ONE_ITEM])
    item = listing(server, body["id"])[2]["items"][0]["id"]
    # Any can id in the path reaches the item.
    status, headers, data = server.request("GET", f"/api/cans/nosuchcan/items/{item}")
    assert (status, data) == (200, b"x")
    assert header_values(headers, "Content-Type") == ["text/plain; charset=utf-8"]
    paste = server.create(content="plain")
    assert server.json("GET", f"/api/cans/{body['id']}/items/{paste['id']}")[::2] == (
        404, {"error": "not a can item"})
    assert server.json("GET", f"/api/cans/{body['id']}/items/zzzzzz")[::2] == (
        404, {"error": "item not found"})
    assert listing(server, "zzzzzzzz")[::2] == (404, {"error": "can not found"})
    assert listing(server, paste["id"])[::2] == (404, {"error": "can not found"})


def test_protected_can(server):
    body = made(server, [("password", "s3cret"), ("json_items", '[{"content": "hidden"}]')])
    can_id = body["id"]
    assert can_row(server, can_id)["password_hash"].startswith("$argon2id$")
    denied = (401, {"error": "password required"})
    assert listing(server, can_id)[::2] == denied
    assert listing(server, can_id, {"X-Paste-Password": "wrong"})[::2] == denied
    status, _, got = listing(server, can_id, {"X-Paste-Password": "s3cret"})
    assert status == 200 and "password" not in json.dumps(got)
    assert server.json("GET", f"/api/cans/{can_id}?password=s3cret")[0] == 200
    # A non-empty header wins over the query.
    assert server.json("GET", f"/api/cans/{can_id}?password=s3cret",
                       headers={"X-Paste-Password": "wrong"})[::2] == denied

    item = got["items"][0]["id"]
    item_path = f"/api/cans/{can_id}/items/{item}"
    assert server.json("GET", item_path)[::2] == denied
    assert server.json("GET", f"/api/cans/other/items/{item}")[::2] == denied
    assert server.request("GET", item_path, headers={"X-Paste-Password": "s3cret"})[::2] == (
        200, b"hidden")
    # The item's other paths ask for the can's password too; the raw path takes it in the
    # header alone.
    assert server.json("GET", f"/api/pastes/{item}")[::2] == denied
    status, _, paste = server.json("GET", f"/api/pastes/{item}?password=s3cret")
    assert status == 200 and paste["content"] == "hidden"
    for query, headers, want in [("", {}, (401, b"password required\n")),
                                 ("?password=s3cret", {}, (401, b"password required\n")),
                                 ("", {"X-Paste-Password": "s3cret"}, (200, b"hidden"))]:
        assert server.request("GET", f"/raw/{item}{query}", headers=headers)[::2] == want


def test_expiry(server):
    body = made(server, [("expires_in", "-1s"), ONE_ITEM])
    assert listing(server, body["id"])[::2] == (404, {"error": "can expired"})
    with server.db() as db:
        (item,), = db.execute("SELECT id FROM pastes WHERE can_id = ?", (body["id"],))
    # An expired can is expired on every path that reaches it or its items.
    for path, want in [(f"/api/cans/{body['id']}/items/{item}", b'{"error":"can expired"}\n'),
                       (f"/api/pastes/{item}", b'{"error":"paste expired"}\n'),
                       (f"/raw/{item}", b"paste expired\n"),
                       (f"/{item}", b"paste expired\n"),
                       (f"/can/{body['id']}", b"can expired\n")]:
        assert server.request("GET", path)[::2] == (404, want), path

    for given, offset in [("1h", 3600), ("1.9s", 1), ("0", 0), ("90m", 5400)]:
        row = can_row(server, made(server, [("expires_in", given), ONE_ITEM])["id"])
        assert row["expires_at"] - row["created_at"] == offset, given
    assert listing(server, made(server, [("expires_in", "1h"), ONE_ITEM])["id"])[0] == 200


def test_item_count_is_bounded(server):
    before = row_counts(server)
    assert made(server, [("json_items", "[" + ",".join(["{}"] * 1000) + "]")])["items"] == 1000
    before = row_counts(server)
    too_many = (413, {"error": "can exceeds max 1000 items"})
    assert create_can(server, [("json_items", "[" + ",".join(["null"] * 1001) + "]")])[::2] == (
        too_many)
    assert create_can(server, [("json_items", "[" + ",".join(["{}"] * 999) + "]")],
                      [("f", "a.txt", b"a"), ("f", "b.txt", b"b")])[::2] == too_many
    assert row_counts(server) == before


def test_size_limits(make_server):
    s = make_server(env={"VORLANE_MAX_ITEM": "1000"}).start()
    # Exactly the limit is stored; files beyond the memory budget are read back from disk.
    files = [("f", f"part{i}.bin", bytes([i]) * 1000) for i in range(3)]
    body = made(s, [("json_items", json.dumps([{"content": "a" * 1000}]))], files)
    assert body["items"] == 4
    got = listing(s, body["id"])[2]["items"]
    assert [m["size"] for m in got] == [1000] * 4
    assert s.request("GET", f"/api/cans/x/items/{got[3]['id']}")[2] == bytes([2]) * 1000

    before = row_counts(s)
    cases = [
        ([("json_items", json.dumps([{"content": "ok"}, {"title": 'say "hi"\n', "content":
                                                         "a" * 1001}]))], [],
         'item "say \\"hi\\"\\n" exceeds max'),
        ([ONE_ITEM], [("f", "ok.txt", b"fine"), ("f", "dir/big\u00e9.bin", b"x" * 1001)],
         'file "big\u00e9.bin" exceeds max 1000 bytes'),
        # A text item too large is found before any file is looked at.
        ([("json_items", json.dumps([{"title": "t", "content": "a" * 1001}]))],
         [("f", "big.bin", b"x" * 5000)], 'item "t" exceeds max'),
    ]
    for fields, files, message in cases:
        status, _, got = create_can(s, fields, files)
        assert (status, got) == (413, {"error": message})
    assert row_counts(s) == before

    # A body beyond what any can may take (16 items and 10 MiB) is refused by its length before
    # it is read, or cut off while it streams.
    limit = 16 * 1000 + (10 << 20)
    body, headers = multipart([ONE_ITEM], [("f", "huge.bin", b"x" * limit)])
    head = (f"POST /api/pastes/can HTTP/1.1\r\nHost: t\r\n"
            f"Content-Type: {headers['Content-Type']}\r\n").encode()
    reply = s.raw(head + f"Content-Length: {len(body)}\r\n\r\n".encode() + body[:100])
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert reply.endswith(b'\r\n\r\n{"error":"multipart form required"}\n')
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 65536]), body[i:i + 65536])
                       for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
    reply = send_tolerantly(s, head + b"Transfer-Encoding: chunked\r\n\r\n", chunked)
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert reply.endswith(b'\r\n\r\n{"error":"multipart form required"}\n')
    assert row_counts(s) == before
    assert made(s, [ONE_ITEM])["items"] == 1  # and the server goes on


def test_large_files_come_back_exactly(server):
    """Files larger than one write step, and larger than the memory an upload keeps, are stored
    piece by piece and read back byte for byte."""
    big = bytes(range(256)) * (9 << 12) + b"tail"  # 9 MiB and 4 bytes: three steps
    mid = b"\x00\xff" * (1 << 20)
    can = made(server, files=[("files", "big.bin", big), ("files", "mid.bin", mid)])
    status, _, items = listing(server, can["id"])
    assert status == 200
    assert [i["size"] for i in items["items"]] == [len(big), len(mid)]
    for item, want in zip(items["items"], (big, mid)):
        status, _, got = server.request("GET", f"/api/cans/{can['id']}/items/{item['id']}")
        assert status == 200 and got == want


def test_kill_during_a_can_upload_leaves_no_half_can(make_server):
    """A server killed while it writes a can leaves rows that nothing serves, and the next start
    removes them (on PostgreSQL, whose database other processes may share, once they are stale:
    aged here by hand)."""
    s = make_server().start()
    files = [("files", f"f{i}.bin", bytes([i]) * (20 << 20)) for i in range(6)]
    body, headers = multipart(files=files)
    head = (f"POST /api/pastes/can HTTP/1.1\r\nHost: x\r\nContent-Type: {headers['Content-Type']}"
            f"\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    conn = socket.create_connection(("127.0.0.1", s.port), timeout=30)
    conn.sendall(head + body)
    pending = None
    deadline = time.time() + 60
    while pending is None and time.time() < deadline:
        with s.db() as db:
            rows = db.execute("SELECT c.id, COUNT(p.id) FROM paste_cans c JOIN pastes p "
                              "ON p.can_id = c.id WHERE c.pending_at IS NOT NULL "
                              "GROUP BY c.id").fetchall()
        if rows and rows[0][1] >= 2:
            pending = rows[0][0]
        else:
            time.sleep(0.002)
    assert pending is not None, "no can seen half written"
    s.proc.kill()
    s.proc.wait()
    conn.close()
    with s.db() as db:
        items = [r[0] for r in db.execute("SELECT id FROM pastes WHERE can_id = ?", (pending,))]
        assert db.execute("SELECT pending_at FROM paste_cans WHERE id = ?",
                          (pending,)).fetchone()[0] is not None
        if ON_POSTGRES:
            db.execute("UPDATE paste_cans SET pending_at = pending_at - 100000 WHERE id = ?",
                       (pending,))
    s.start()
    # Never served, before the rows go and after.
    assert listing(s, pending)[0] == 404
    for item in items:
        assert s.request("GET", f"/api/cans/{pending}/items/{item}")[0] == 404
        assert s.request("GET", f"/api/pastes/{item}")[0] == 404
    deadline = time.time() + 10
    while time.time() < deadline:
        with s.db() as db:
            left = (db.execute("SELECT COUNT(*) FROM paste_cans").fetchone()[0],
                    db.execute("SELECT COUNT(*) FROM pastes").fetchone()[0])
        logged = "removed 1 can(s) left half written" in s.read_log()
        if left == (0, 0) and logged:
            break
        time.sleep(0.05)
    assert left == (0, 0) and logged
