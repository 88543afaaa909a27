"""Caching and compression of answers: ETag and If-None-Match (304), Cache-Control on public,
protected and burn-after-read answers, gzip and brotli content coding, and the hashed, immutable
stylesheet."""

import gzip
import json
import re

import brotli
import pytest

from conftest import header_values
from test_cans import listing, made

# Text that compresses and is well above the 1 KiB threshold.
BIG = "".join(f"line {i}: the quick brown fox jumps over the lazy dog\n" for i in range(400))
PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)) * 8


def one(headers, name):
    values = header_values(headers, name)
    assert len(values) <= 1, (name, values)
    return values[0] if values else None


def decoded(headers, body):
    coding = one(headers, "Content-Encoding")
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "br":
        return brotli.decompress(body)
    assert coding is None, coding
    return body


def views(server, paste):
    return server.json("GET", paste["api_url"])[2]["view_count"]


@pytest.fixture(scope="module")
def big(server):
    return server.create(content=BIG, language="text")


def test_raw_if_none_match_table(server, big):
    status, headers, body = server.request("GET", big["raw_url"])
    assert (status, body) == (200, BIG.encode())
    tag = one(headers, "ETag")
    assert re.fullmatch(r'"[^"]+"', tag)
    assert one(headers, "Cache-Control") is None
    assert one(headers, "Vary") == "Accept-Encoding"
    other = tag[:-1] + 'x"'
    cases = [
        (tag, 304),
        ("W/" + tag, 304),  # If-None-Match compares weakly
        (f'"nope", {tag}', 304),  # a list
        (f'"a",, "b" ,{tag}', 304),
        ("*", 304),
        (other, 200),
        ('"nope", "other"', 200),
        (tag[:-1] + '-gz"', 200),  # the gzip copy's tag: another representation
        (tag.strip('"'), 200),  # not an entity tag
        (f"junk, {tag}", 200),  # reading stops at a malformed element
        ("w/" + tag, 200),  # the weak prefix is case-sensitive
    ]
    for inm, want in cases:
        status, headers, body = server.request("GET", big["raw_url"],
                                               headers={"If-None-Match": inm})
        assert status == want, inm
        assert one(headers, "ETag") == tag, inm
        assert one(headers, "Vary") == "Accept-Encoding", inm
        assert one(headers, "Access-Control-Allow-Origin") == "*", inm
        if want == 304:
            assert body == b"", inm
            assert one(headers, "Content-Length") is None, inm
            assert one(headers, "Content-Type") is None, inm
        else:
            assert body == BIG.encode(), inm
    # Two lines of If-None-Match are one list.
    got = server.raw(f"GET {big['raw_url']} HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"a\"\r\n"
                     f"If-None-Match: {tag}\r\nConnection: close\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 304 "), got[:80]
    # POST is no read: If-None-Match does not turn it into 304.
    assert server.request("POST", "/" + big["id"], headers={"If-None-Match": "*"})[0] == 200


def test_a_304_counts_a_view(server):
    p = server.create(content="counted")
    tag = one(server.request("GET", p["raw_url"])[1], "ETag")
    assert views(server, p) == 1
    for _ in range(3):
        assert server.request("GET", p["raw_url"], headers={"If-None-Match": tag})[0] == 304
    assert views(server, p) == 4
    # The page counts too; a page it answers 304 would count the same way.
    assert server.request("GET", "/" + p["id"])[0] == 200
    assert views(server, p) == 5


def test_tags_differ_between_answers_that_differ(server, big):
    raw = one(server.request("GET", big["raw_url"])[1], "ETag")
    raw_gz = one(server.request("GET", big["raw_url"], headers={"Accept-Encoding": "gzip"})[1],
                 "ETag")
    raw_br = one(server.request("GET", big["raw_url"], headers={"Accept-Encoding": "br"})[1],
                 "ETag")
    status, headers, body = server.request("GET", big["api_url"])
    json_tag = one(headers, "ETag")
    body = json.loads(body)
    page = one(server.request("GET", "/" + big["id"])[1], "ETag")
    assert len({raw, raw_gz, raw_br, json_tag, page}) == 5
    # The raw bytes never change: the tag stays, however many views there were.
    assert one(server.request("GET", big["raw_url"])[1], "ETag") == raw
    # The JSON read and the page show the view count (raised since by the page and a raw read):
    # their tags follow it.
    count = body["view_count"]
    status, headers, body = server.request("GET", big["api_url"])
    assert json.loads(body)["view_count"] == count + 2 and one(headers, "ETag") != json_tag
    status, headers, _ = server.request("GET", "/" + big["id"], headers={"If-None-Match": page})
    assert status == 200 and one(headers, "ETag") != page
    # A JSON read does not count a view, so until another read it revalidates.
    tag = one(server.request("GET", big["api_url"])[1], "ETag")
    status, headers, body = server.request("GET", big["api_url"], headers={"If-None-Match": tag})
    assert (status, body, one(headers, "ETag")) == (304, b"", tag)
    # Another paste with the same content has another tag.
    twin = server.create(content=BIG, language="text")
    assert one(server.request("GET", twin["raw_url"])[1], "ETag") != raw


def test_cache_control_of_public_protected_and_burn_answers(server, make_server):
    public = server.create(content="open")
    protected = server.create(content="secret", password="pw")
    burn = server.create(content="once", burn_after_read=True)
    burn_raw = server.create(content="once raw", burn_after_read=True)
    pw = {"X-Paste-Password": "pw"}
    cases = [
        # (path, headers, status, tagged, private)
        (public["raw_url"], {}, 200, True, False),
        (public["api_url"], {}, 200, True, False),
        ("/" + public["id"], {}, 200, True, False),
        (protected["raw_url"], {}, 401, False, True),
        (protected["api_url"], {}, 401, False, True),
        (protected["api_url"], pw, 200, False, True),
        (protected["raw_url"], pw, 200, False, True),
        ("/" + protected["id"], {}, 200, False, True),  # the unlock form
        ("/" + burn["id"], {}, 200, False, True),
        (burn["api_url"], {}, 200, False, True),  # the read that burns it
        (burn_raw["raw_url"], {}, 200, False, True),  # so does this one
    ]
    for path, headers, status, tagged, private in cases:
        got, hdrs, _ = server.request("GET", path, headers=headers)
        assert got == status, path
        assert (one(hdrs, "ETag") is not None) == tagged, path
        assert one(hdrs, "Cache-Control") == ("private, no-store" if private else None), path
        if not tagged:
            # Without a tag there is nothing to revalidate: a conditional request reads in full.
            got2 = server.request("GET", path, headers={**headers, "If-None-Match": "*"})[0]
            assert got2 in (status, 404), path

    # The page after the unlock, by its form and by its cookie, stays private and untagged.
    status, hdrs, _ = server.request(
        "POST", "/" + protected["id"], body="password=pw",
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    assert one(hdrs, "ETag") is None and one(hdrs, "Cache-Control") == "private, no-store"
    cookie = one(hdrs, "Set-Cookie").split(";")[0]
    for path in ("/" + protected["id"], protected["raw_url"]):
        status, hdrs, body = server.request("GET", path, headers={"Cookie": cookie})
        assert status == 200 and b"secret" in body, path
        assert one(hdrs, "ETag") is None and one(hdrs, "Cache-Control") == "private, no-store"

    # The page right after a creation in the browser (its token stays in the fragment, read by
    # the page's script) is shown once, to its author: private too.
    status, hdrs, body = server.request("GET", f"/{public['id']}?created=1")
    assert status == 200 and b"created-banner" in body
    assert one(hdrs, "ETag") is None and one(hdrs, "Cache-Control") == "private, no-store"


def test_can_items(server):
    can = made(server, [("json_items", '[{"title": "note", "content": "hi"}]')],
               [("f", "logo.png", PNG)])
    items = {m["title"]: m["id"] for m in listing(server, can["id"])[2]["items"]}
    base = f"/api/cans/{can['id']}/items/"
    for title in ("note", "logo.png"):
        status, hdrs, body = server.request("GET", base + items[title])
        assert status == 200
        tag = one(hdrs, "ETag")
        assert tag and one(hdrs, "Cache-Control") is None
        status, hdrs2, body2 = server.request("GET", base + items[title],
                                              headers={"If-None-Match": tag})
        assert (status, body2, one(hdrs2, "ETag")) == (304, b"", tag)
    # An image is never coded and varies on nothing.
    status, hdrs, body = server.request("GET", base + items["logo.png"],
                                        headers={"Accept-Encoding": "gzip, br"})
    assert body == PNG and one(hdrs, "Content-Encoding") is None and one(hdrs, "Vary") is None

    locked = made(server, [("password", "pw"), ("json_items", '[{"content": "y"}]')])
    item = listing(server, locked["id"], {"X-Paste-Password": "pw"})[2]["items"][0]["id"]
    for headers, status in (({}, 401), ({"X-Paste-Password": "pw"}, 200)):
        got, hdrs, _ = server.request("GET", f"/api/cans/{locked['id']}/items/{item}",
                                      headers=headers)
        assert got == status
        assert one(hdrs, "ETag") is None and one(hdrs, "Cache-Control") == "private, no-store"


def compressible_answers(server, big):
    """(what, path) of text answers above the threshold: raw, JSON, page, stylesheet."""
    page = server.request("GET", "/" + big["id"])[2].decode()
    css = re.search(r'href="(/static/app\.css\?v=[0-9a-f]+)"', page).group(1)
    return [("raw", big["raw_url"]), ("json", big["api_url"]), ("page", "/" + big["id"]),
            ("css", css)]


@pytest.mark.parametrize("accept, coding", [
    ("gzip", "gzip"),
    ("br", "br"),
    ("gzip, deflate, br", "br"),
    ("gzip;q=1.0, br;q=0.5", "gzip"),
    ("br;q=0, gzip", "gzip"),  # q=0 refuses
    ("gzip;q=0, br;q=0", None),
    ("identity", None),
    ("*", "br"),
    ("deflate, zstd", None),  # codings the server does not make
])
def test_compression_table(server, big, accept, coding):
    for what, path in compressible_answers(server, big):
        want = coding
        if what == "page" and coding == "br" and "gzip" in accept and "q=" not in accept:
            # The page prefers gzip on a tie: its gzip form is spliced from kept pieces.
            want = "gzip"
        if what == "page" and accept == "*":
            want = "gzip"
        status, plain_hdrs, plain = server.request("GET", path)
        status2, hdrs, body = server.request("GET", path, headers={"Accept-Encoding": accept})
        assert (status, status2) == (200, 200), what
        assert one(hdrs, "Content-Encoding") == want, (what, accept)
        assert one(hdrs, "Vary") == "Accept-Encoding", what
        assert one(plain_hdrs, "Vary") == "Accept-Encoding", what
        assert one(hdrs, "Content-Length") == str(len(body)), what
        assert one(hdrs, "Content-Type") == one(plain_hdrs, "Content-Type"), what
        if what in ("raw", "css"):
            # The same bytes at every request: the decoded body is the identity one.
            assert decoded(hdrs, body) == plain, (what, accept)
        else:
            # The JSON and the page show the count of views, which the page itself raises, and
            # ages, which move on when a second ticks between the two requests.
            varying = r"\d+ views|view_count\":\d+|<span class=\"stats-v\">\d+<|\d+\w* ago"
            text = decoded(hdrs, body).decode()
            assert re.sub(varying, "", text) == re.sub(varying, "", plain.decode())
        tag, plain_tag = one(hdrs, "ETag"), one(plain_hdrs, "ETag")
        if want:
            assert len(body) < len(plain) / 3, what
            assert tag != plain_tag and tag.endswith({"gzip": '-gz"', "br": '-br"'}[want])
            # The coded copy revalidates with its own tag, answered as the 200 would be.
            if what in ("raw", "css"):
                status, h304, b304 = server.request(
                    "GET", path, headers={"Accept-Encoding": accept, "If-None-Match": tag})
                assert (status, b304) == (304, b""), what
                assert one(h304, "ETag") == tag and one(h304, "Vary") == "Accept-Encoding"
                assert one(h304, "Cache-Control") == one(hdrs, "Cache-Control")
                assert one(h304, "Content-Encoding") is None


def test_gzip_page_is_the_page(server, big):
    """The page's gzip form is spliced from pieces kept with the markup: it decodes to the page,
    view for view, the first time and once the pieces are kept."""
    p = server.create(content=BIG + "<tag> & \"quotes\"\r\n", language="python",
                      title="a <title>")
    for _ in range(3):
        status, hdrs, body = server.request("GET", "/" + p["id"],
                                            headers={"Accept-Encoding": "gzip, br"})
        assert status == 200 and one(hdrs, "Content-Encoding") == "gzip"
        count = views(server, p)
        page = gzip.decompress(body)
        # The identity page of the next view shows one more view; otherwise it is the same, but
        # for ages, which move on when a second ticks between the two requests.
        plain = server.request("GET", "/" + p["id"])[2]
        ages = rb"\d+\w* ago"
        def seen(n):
            return f"{n} view{'' if n == 1 else 's'} ·".encode()
        assert re.sub(ages, b"", plain) == re.sub(ages, b"", page.replace(
            seen(count - 1), seen(count)).replace(
            f'<span class="stats-v">{count - 1}<'.encode(), f'<span class="stats-v">{count}<'.encode()))
    # Protected and burn pages are private, gzipped or not.
    burn = server.create(content=BIG, burn_after_read=True)
    status, hdrs, body = server.request("GET", "/" + burn["id"], headers={"Accept-Encoding": "gzip"})
    assert one(hdrs, "Content-Encoding") == "gzip" and one(hdrs, "ETag") is None
    assert one(hdrs, "Cache-Control") == "private, no-store"


def test_what_is_never_coded(server, big):
    gz = {"Accept-Encoding": "gzip, br"}
    small = server.create(content="tiny")
    status, hdrs, body = server.request("GET", small["raw_url"], headers=gz)
    assert (status, body) == (200, b"tiny")
    assert one(hdrs, "Content-Encoding") is None and one(hdrs, "Vary") == "Accept-Encoding"
    # Already compressed types.
    packed = gzip.compress(BIG.encode(), mtime=0)
    can = made(server, [], [("f", "big.txt.gz", packed), ("f", "logo.png", PNG)])
    for m in listing(server, can["id"])[2]["items"]:
        status, hdrs, body = server.request("GET", f"/api/cans/{can['id']}/items/{m['id']}",
                                            headers=gz)
        assert status == 200 and body in (packed, PNG)
        assert one(hdrs, "Content-Encoding") is None and one(hdrs, "Vary") is None
    # A raw paste of a compressed type is sent as stored.
    zipped = server.create(content=BIG, content_type="application/zip")
    status, hdrs, body = server.request("GET", zipped["raw_url"], headers=gz)
    assert body == BIG.encode() and one(hdrs, "Content-Encoding") is None
    # Errors of a text type are small and go out as they are.
    status, hdrs, body = server.request("GET", "/raw/nosuch", headers=gz)
    assert status == 404 and one(hdrs, "Content-Encoding") is None


def test_stylesheet_is_hashed_immutable_and_ranges_stay_identity(server, big):
    page = server.request("GET", "/" + big["id"])[2].decode()
    link = re.search(r'href="(/static/app\.css\?v=([0-9a-f]{16}))"', page)
    assert link, page[:400]
    url, version = link.groups()
    status, hdrs, css = server.request("GET", url)
    assert status == 200 and b"{" in css
    assert one(hdrs, "Cache-Control") == "public, max-age=31536000, immutable"
    tag = one(hdrs, "ETag")
    assert version in tag
    # The bare path and another version's path are not immutable: an upgrade may change them.
    for other in ("/static/app.css", "/static/app.css?v=0123456789abcdef"):
        status, h, body = server.request("GET", other)
        assert (status, body) == (200, css)
        assert one(h, "Cache-Control") == "public, no-cache" and one(h, "ETag") == tag
    status, h, body = server.request("GET", url, headers={"If-None-Match": tag})
    assert (status, body, one(h, "ETag")) == (304, b"", tag)
    assert one(h, "Cache-Control") == "public, max-age=31536000, immutable"
    assert one(h, "Vary") == "Accept-Encoding"
    # A 304 keeps the browser headers the 200 carries.
    for name in ("Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy"):
        assert one(h, name) == one(hdrs, name) and one(h, name), name
    gz = {"Accept-Encoding": "gzip, br"}
    for method, headers, want_status, want_body in [
        ("GET", {"Range": "bytes=0-9"}, 206, css[:10]),
        ("GET", {**gz, "Range": "bytes=0-9"}, 206, css[:10]),
        ("GET", {**gz, "Range": "bytes=-5"}, 206, css[-5:]),
        ("GET", {**gz, "Range": "bytes=0-9", "If-Range": tag}, 206, css[:10]),
        ("GET", {"Range": "bytes=0-9", "If-Range": '"other"'}, 200, css),
        ("HEAD", gz, 200, b""),
        ("HEAD", {**gz, "Range": "bytes=0-9"}, 206, b""),
    ]:
        status, h, body = server.request(method, url, headers=headers)
        assert (status, body) == (want_status, want_body), (method, headers)
        assert one(h, "Content-Encoding") is None, (method, headers)
        assert one(h, "ETag") == tag, (method, headers)
    # A range request naming the identity tag in If-None-Match is answered 304.
    status = server.request("GET", url, headers={**gz, "Range": "bytes=0-9",
                                                 "If-None-Match": tag})[0]
    assert status == 304


def test_identity_answers_are_unchanged_by_the_new_headers_alone(server, big):
    # Without If-None-Match or Accept-Encoding the body is the one it always was.
    status, _, body = server.request("GET", big["raw_url"])
    assert (status, body) == (200, BIG.encode())
    status, _, body = server.json("GET", big["api_url"])
    assert status == 200 and body["content"] == BIG


def test_the_icon_is_one_svg_at_both_addresses_and_revalidates_cheaply(server):
    status, hdrs, svg = server.request("GET", "/static/favicon.svg")
    assert status == 200 and svg.startswith(b"<svg") and b"</svg>" in svg
    tag = one(hdrs, "ETag")
    status, h, body = server.request("GET", "/favicon.ico")
    assert (status, body) == (200, svg)
    assert one(h, "Content-Type") == "image/svg+xml"
    assert one(h, "ETag") == tag and one(h, "Cache-Control") == "public, no-cache"
    assert one(h, "X-Content-Type-Options") == "nosniff"
    status, h, body = server.request("GET", "/favicon.ico", headers={"If-None-Match": tag})
    assert (status, body) == (304, b"")
    status, h, body = server.request("GET", "/favicon.ico", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and one(h, "Content-Encoding") == "gzip"
    assert gzip.decompress(body) == svg
