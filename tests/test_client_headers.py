"""Headers that everyday clients rely on: the character set of text answers, the file name of can
items, and the cross-origin reads of the JSON and raw endpoints."""

import gzip

import pytest

from conftest import header_values
from test_cans import listing, made

CORS = "Access-Control-Allow-Origin"


def item_ids(server, can_id):
    return {m["title"]: m["id"] for m in listing(server, can_id)[2]["items"]}


@pytest.mark.parametrize("content_type, want", [
    (None, "text/plain; charset=utf-8"),
    ("text/x-python", "text/x-python; charset=utf-8"),
    ("TEXT/Markdown", "TEXT/Markdown; charset=utf-8"),
    ("text/html; charset=iso-8859-1", "text/html; charset=iso-8859-1"),
    ("application/json", "application/json"),
    ("not a type", "not a type"),
])
def test_raw_text_names_its_charset(server, content_type, want):
    fields = {"content": "Gr\u00fc\u00dfe"}
    if content_type is not None:
        fields["content_type"] = content_type
    p = server.create(**fields)
    status, headers, body = server.request("GET", p["raw_url"])
    assert (status, body) == (200, "Gr\u00fc\u00dfe".encode())
    assert header_values(headers, "Content-Type") == [want]
    # The stored type is what the JSON read reports.
    assert server.json("GET", p["api_url"])[2]["content_type"] == (content_type or "text/plain")


def test_can_items_charset_and_file_names(server):
    changelog = gzip.compress(b"vorlane (1.0) unstable; urgency=low\n", mtime=0)
    can = made(server, [("json_items", '[{"title": "note", "content": "caf\\u00e9"}]')],
               [("f", "changelog.Debian.gz", changelog),
                ("f", "Gr\u00fc\u00dfe \\\"1\\\".txt", "h\u00e9".encode()),  # quotes escaped
                ("f", "latin1.txt", b"caf\xe9 au lait")])
    ids = item_ids(server, can["id"])
    base = f"/api/cans/{can['id']}/items/"

    status, headers, body = server.request("GET", base + ids["changelog.Debian.gz"])
    assert (status, body) == (200, changelog)
    assert header_values(headers, "Content-Type") == ["application/gzip"]
    assert header_values(headers, "Content-Disposition") == [
        "inline; filename=\"changelog.Debian.gz\"; filename*=UTF-8''changelog.Debian.gz"]
    headers = server.request("GET", base + ids["changelog.Debian.gz"] + "?download=1")[1]
    assert header_values(headers, "Content-Disposition") == [
        "attachment; filename=\"changelog.Debian.gz\"; filename*=UTF-8''changelog.Debian.gz"]

    headers = server.request("GET", base + ids["Gr\u00fc\u00dfe \"1\".txt"])[1]
    assert header_values(headers, "Content-Type") == ["text/plain; charset=utf-8"]
    assert header_values(headers, "Content-Disposition") == [
        "inline; filename=\"Gr__e _1_.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%221%22.txt"]

    # A file that is not UTF-8 is not said to be: it is said to be what it cleanly decodes as.
    headers = server.request("GET", base + ids["latin1.txt"])[1]
    assert header_values(headers, "Content-Type") == ["text/plain; charset=windows-1252"]

    # A text item is named by its title like a file; one without a title has a name only when a
    # download asks for one.
    headers = server.request("GET", base + ids["note"])[1]
    assert header_values(headers, "Content-Type") == ["text/plain; charset=utf-8"]
    assert header_values(headers, "Content-Disposition") == [
        "inline; filename=\"note\"; filename*=UTF-8''note"]
    untitled = made(server, [("json_items", '[{"content": "x"}]')], [])["id"]
    item = f"/api/cans/{untitled}/items/{item_ids(server, untitled)['']}"
    assert header_values(server.request("GET", item)[1], "Content-Disposition") == []
    headers = server.request("GET", item + "?download=1")[1]
    assert header_values(headers, "Content-Disposition") == ["attachment"]


def test_cross_origin_reads(server):
    public = server.create(content="shared")
    protected = server.create(content="secret", password="pw")
    can = made(server, [("json_items", '[{"content": "x"}]')])
    item = listing(server, can["id"])[2]["items"][0]["id"]
    locked = made(server, [("password", "pw"), ("json_items", '[{"content": "y"}]')])
    locked_item = listing(server, locked["id"], {"X-Paste-Password": "pw"})[2]["items"][0]["id"]
    origin = {"Origin": "https://tools.example"}
    cases = [
        # Reads, whatever their status.
        ("GET", f"/raw/{public['id']}", 200, True),
        ("GET", "/raw/nosuch", 404, True),
        ("GET", f"/raw/{protected['id']}", 401, True),
        ("GET", f"/api/pastes/{public['id']}", 200, True),
        ("GET", "/api/pastes/nosuch", 404, True),
        ("GET", f"/api/pastes/{protected['id']}", 401, True),
        ("GET", "/api/public", 200, True),
        ("GET", f"/api/cans/{can['id']}", 200, True),
        ("GET", "/api/cans/nosuchcn", 404, True),
        ("GET", f"/api/cans/{locked['id']}", 401, True),
        ("GET", f"/api/cans/{can['id']}/items/{item}", 200, True),
        ("GET", f"/api/cans/{can['id']}/items/zzzzzz", 404, True),
        ("GET", f"/api/cans/x/items/{locked_item}", 401, True),
        # Writes, pages, the unlock form and unknown paths.
        ("POST", "/api/pastes", 400, False),
        ("DELETE", f"/api/pastes/{public['id']}", 400, False),
        ("DELETE", f"/api/pastes/{public['id']}/redeem", 400, False),
        ("POST", "/api/pastes/can", 400, False),
        ("POST", "/api/guess-language", 400, False),
        ("POST", f"/raw/{public['id']}", 405, False),
        ("GET", f"/{public['id']}", 200, False),
        ("GET", f"/can/{can['id']}", 200, False),
        ("GET", f"/unlock/{protected['id']}", 200, False),
        ("POST", f"/unlock/{protected['id']}", 200, False),
        ("GET", "/history", 200, False),
        ("GET", "/api/nosuch", 404, False),
    ]
    for method, path, status, allowed in cases:
        got, headers, _ = server.request(method, path, headers=origin)
        assert got == status, (method, path)
        assert header_values(headers, CORS) == (["*"] if allowed else []), (method, path)
        assert header_values(headers, "Access-Control-Allow-Credentials") == [], (method, path)
        if allowed:
            exposed = header_values(headers, "Access-Control-Expose-Headers")
            assert exposed == ["Content-Disposition, ETag, Retry-After"], (method, path)
