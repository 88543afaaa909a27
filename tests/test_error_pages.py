"""Error answers of the page routes: a styled page for browsers, today's answers for the rest."""

import gzip
import json

import brotli
import pytest

from conftest import header_values
from test_cans import made

BROWSER = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
NOT_HTML = [None, "*/*", "application/json", "text/plain", "text/*", "text/html;q=0"]
HTML = ["text/html", BROWSER, "application/json, text/html;q=0.1"]


@pytest.fixture(scope="module")
def routes(server):
    """(path, status, the plain body every non-browser client gets, the page's heading)."""
    expired = server.create(expires_in="-1s")["id"]
    locked_expired = server.create(password="pw", expires_in="-1s")["id"]
    items = [("json_items", json.dumps([{"content": "x"}]))]
    locked_can = made(server, fields=items + [("password", "pw")])["id"]
    old_can = made(server, fields=items + [("expires_in", "1h")])["id"]
    with server.db() as db:
        db.execute("UPDATE paste_cans SET expires_at = 1 WHERE id = ?", (old_can,))
    missing = (b"404 page not found\n", "Nothing here")
    return [
        ("/nosuchpaste", 404, *missing),
        ("/unlock/nosuchpaste", 404, *missing),
        (f"/{expired}", 404, b"paste expired\n", "This paste has expired"),
        (f"/unlock/{locked_expired}", 404, b"paste expired\n", "This paste has expired"),
        ("/can/nosuchcan", 404, *missing),
        (f"/can/{old_can}", 404, b"can expired\n", "This can has expired"),
        # A browser gets the can's unlock form here, itself a 401, kept private.
        (f"/can/{locked_can}", 401, b"password required\n", "This can is locked"),
        ("/no/such/page", 404, b'{"error":"not found"}\n', "Nothing here"),
    ]


def without_date(headers):
    return [(k, v) for k, v in headers if k.lower() != "date"]


def vary_tokens(headers):
    return [t.strip().lower() for line in header_values(headers, "Vary") for t in line.split(",")]


def test_clients_that_do_not_ask_for_html_get_the_same_answer(server, routes):
    for path, status, body, _ in routes:
        base = server.request("GET", path)
        assert base[::2] == (status, body), path
        # A shared cache must not hand this answer to a browser, which gets the page.
        assert vary_tokens(base[1]).count("accept") == 1, (path, base[1])
        for accept in NOT_HTML:
            got = server.request("GET", path, headers={"Accept": accept} if accept else {})
            assert (got[0], without_date(got[1]), got[2]) == (
                base[0], without_date(base[1]), base[2]), (path, accept)


def test_browsers_get_a_styled_page_with_the_same_status_and_a_way_back(server, routes):
    for path, status, _, heading in routes:
        for accept in HTML:
            got, headers, body = server.request("GET", path, headers={"Accept": accept})
            page = body.decode()
            assert got == status, (path, accept)
            assert header_values(headers, "Content-Type") == ["text/html; charset=utf-8"]
            assert f"<h1>{heading}</h1>" in page, (path, page)
            assert 'href="/new"' in page and 'href="/history"' in page
            assert "script-src 'sha256-" in header_values(headers, "Content-Security-Policy")[0]
            assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]
            assert header_values(headers, "Referrer-Policy") == ["no-referrer"]
            assert "Accept" in header_values(headers, "Vary")
            private = heading == "This can is locked"
            assert header_values(headers, "Cache-Control") == (
                ["private, no-store"] if private else ["no-cache"])
    # The page goes out compressed when the client takes it so; the plain answers never do.
    path, status, _, heading = routes[0]
    for coding, unpack in [("gzip", gzip.decompress), ("br", brotli.decompress)]:
        got, headers, body = server.request(
            "GET", path, headers={"Accept": BROWSER, "Accept-Encoding": coding})
        assert got == status and header_values(headers, "Content-Encoding") == [coding]
        assert f"<h1>{heading}</h1>" in unpack(body).decode()
        assert "Accept-Encoding" in header_values(headers, "Vary")
    got, headers, _ = server.request("GET", path, headers={"Accept-Encoding": "gzip"})
    assert header_values(headers, "Content-Encoding") == []


def test_api_and_static_paths_keep_their_answers_for_browsers(server):
    for path, want in [("/api/nosuch", b'{"error":"not found"}\n'),
                       ("/api/pastes/nosuch", b'{"error":"paste not found"}\n'),
                       ("/static/nosuch.css", b"404 page not found\n"),
                       ("/raw/nosuch", b"not found\n")]:
        status, headers, body = server.request("GET", path, headers={"Accept": BROWSER})
        assert (status, body) == (404, want), path
        assert "accept" not in vary_tokens(headers), path


def test_found_pages_are_unchanged_for_browsers(server):
    for path in ["/new", "/history", "/settings"]:
        plain = server.request("GET", path)
        html = server.request("GET", path, headers={"Accept": BROWSER})
        assert (plain[0], without_date(plain[1]), plain[2]) == (
            html[0], without_date(html[1]), html[2]), path
