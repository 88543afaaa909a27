"""Pastes that burn after reading are opened by their page's form, never by a view of the page;
the listing never shows burn or protected pastes; the default visibility and the listing switch."""

import json
import re
import urllib.parse

import pytest

from conftest import header_values
from test_cans import made

CARD = b"This paste will be deleted once you open it"


def one(headers, name):
    values = header_values(headers, name)
    assert len(values) <= 1, (name, values)
    return values[0] if values else None


def cookies_set(headers):
    """name -> value of every Set-Cookie."""
    out = {}
    for v in header_values(headers, "Set-Cookie"):
        name, _, rest = v.partition("=")
        out[name] = rest.split(";", 1)[0]
    return out


def card(server, pid, cookies=None, query=""):
    """GETs the page of `pid`: (status, headers, body, the form's token, the cookies to send)."""
    cookies = dict(cookies or {})
    status, headers, body = server.request("GET", f"/{pid}{query}", headers=cookie_header(cookies))
    cookies.update(cookies_set(headers))
    m = re.search(rb'name="open" value="([^"]*)"', body)
    return status, headers, body, m.group(1).decode() if m else None, cookies


def cookie_header(cookies):
    return {"Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())} if cookies else {}


def post(server, pid, fields, cookies=None):
    headers = {"Content-Type": "application/x-www-form-urlencoded", **cookie_header(cookies)}
    return server.request("POST", f"/{pid}", urllib.parse.urlencode(fields), headers)


def test_views_show_the_card_and_only_its_post_shows_and_burns(server):
    p = server.create(content="the <secret>", burn_after_read=True, title="for one reader")
    pid = p["id"]
    # The creator's first look, a link preview, a reload: never the content, never a burn.
    for query in ["?created=1", "", ""]:
        status, headers, body, token, cookies = card(server, pid, query=query)
        assert status == 200 and CARD in body and b"secret" not in body, body
        assert one(headers, "Cache-Control") == "private, no-store" and one(headers, "ETag") is None
        assert (b'id="created-banner"' in body) == (query != "") and b"for one reader" in body
        assert re.fullmatch(r"[0-9a-f]{32}", cookies["bn_" + pid])
    set_cookie = header_values(card(server, pid)[1], "Set-Cookie")[0]
    assert set_cookie.endswith("; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict"), set_cookie
    # A browser that holds its nonce keeps it: the card sets no other.
    again = card(server, pid, cookies)
    assert header_values(again[1], "Set-Cookie") == []

    status, headers, body = post(server, pid, {"open": again[3]}, cookies)
    assert status == 200 and b"the &lt;secret&gt;" in body and b'id="burned-notice"' in body
    assert one(headers, "Cache-Control") == "private, no-store" and one(headers, "ETag") is None
    assert b'href="/raw/' not in body
    assert cookies_set(headers)["bn_" + pid] == ""
    assert server.request("GET", "/" + pid)[0] == 404
    assert server.json("GET", p["api_url"])[::2] == (404, {"error": "paste not found"})


def test_an_open_post_that_did_not_come_from_this_browsers_card_is_refused(server):
    p = server.create(content="kept-7q", burn_after_read=True)
    other = server.create(content="other", burn_after_read=True)
    _, _, _, token, cookies = card(server, p["id"])
    _, _, _, other_token, other_cookies = card(server, other["id"])
    nonce = cookies["bn_" + p["id"]]
    forged = token[:-1] + ("0" if token[-1] != "0" else "1")
    cases = [
        # A cross-site form post: the SameSite=Strict cookie does not come with it.
        ({"open": token}, {}, 403),
        ({"open": forged}, cookies, 403),
        ({"open": other_token}, cookies, 403),  # another paste's token
        ({"open": token}, {"bn_" + p["id"]: other_cookies["bn_" + other["id"]]}, 403),
        ({"open": token}, {"bn_" + p["id"]: "1"}, 403),
        ({"open": ""}, cookies, 200),  # no open at all: the card, as a view
        ({"password": "x"}, cookies, 200),
    ]
    for fields, sent, want in cases:
        status, headers, body = post(server, p["id"], fields, sent)
        assert status == want and CARD in body and b"kept-7q" not in body, (fields, sent)
        assert one(headers, "Cache-Control") == "private, no-store"
        assert (b'id="burn-err"' in body) == (want == 403)
    assert cookies["bn_" + p["id"]] == nonce
    # None of them burned it: the card's own post still opens it.
    status, _, body = post(server, p["id"], {"open": token}, cookies)
    assert status == 200 and b"kept-7q" in body


def test_a_protected_burn_paste_is_unlocked_first_then_opened_by_its_card(server):
    p = server.create(content="locked once", password="pw", burn_after_read=True)
    pid = p["id"]
    status, _, body, token, _ = card(server, pid)
    assert status == 200 and b"This paste is locked" in body and token is None
    # The new page's own post: password and where to go next, then the page right after creation.
    status, headers, _ = post(server, pid, {"password": "pw", "next": f"/{pid}?created=1"})
    assert status == 303 and one(headers, "Location") == f"/{pid}?created=1"
    unlocked = {k: v for k, v in cookies_set(headers).items() if k.startswith("pw_")}
    status, _, body, token, cookies = card(server, pid, unlocked, "?created=1")
    assert status == 200 and CARD in body and b"locked once" not in body
    # The unlock form itself answers with the card too.
    status, headers, body = post(server, pid, {"password": "pw"})
    assert status == 200 and CARD in body and b"locked once" not in body
    # A card posted without the unlock (lapsed, or another browser) gets the unlock form.
    status, _, body = post(server, pid, {"open": token}, {"bn_" + pid: cookies["bn_" + pid]})
    assert status == 200 and b"This paste is locked" in body
    status, _, body = post(server, pid, {"open": token}, cookies)
    assert status == 200 and b"locked once" in body
    assert server.request("GET", "/" + pid, headers=cookie_header(cookies))[0] == 404


def listed(server):
    _, _, page = server.json("GET", "/api/public?limit=100")
    return sorted(i["id"] for i in page["items"]), page["total"]


def test_the_listing_never_shows_burn_or_protected_pastes(make_server):
    s = make_server().start()
    shown = s.create(content="for all")
    assert listed(s) == ([shown["id"]], 1)  # kept, and then followed by the creates below
    hidden = [s.create(content="once", burn_after_read=True, visibility="public"),
              s.create(content="locked", password="pw", visibility="public"),
              s.create(content="both", password="pw", burn_after_read=True),
              s.create(content="quiet", visibility="unlisted")]
    later = s.create(content="also for all", expires_in="1h")
    assert listed(s) == (sorted([later["id"], shown["id"]]), 2)
    # The history page reserves room for the listed rows alone.
    assert b'data-expected="2"' in s.request("GET", "/history")[2]
    for h in hidden:
        assert s.json("GET", h["api_url"], headers={"X-Paste-Password": "pw"})[0] == 200
    assert listed(s) == (sorted([later["id"], shown["id"]]), 2)


def test_default_visibility_applies_to_creations_that_name_none(make_server):
    s = make_server(env={"VORLANE_DEFAULT_VISIBILITY": "Unlisted"}).start()

    def visibility(paste_id):
        return s.json("GET", "/api/pastes/" + paste_id)[2]["visibility"]

    assert visibility(s.create()["id"]) == "unlisted"
    assert visibility(s.create(visibility="public")["id"]) == "public"
    for query, want in [("", "unlisted"), ("?unlisted=0", "public"), ("?unlisted=1", "unlisted")]:
        status, _, body = s.request("POST", "/" + query, b"from a terminal",
                                    {"Accept": "application/json"})
        assert status == 201, body
        assert visibility(json.loads(body)["id"]) == want, query
    can = made(s, files=[("files", "a.txt", b"one")])
    assert s.json("GET", f"/api/cans/{can['id']}")[2]["visibility"] == "unlisted"
    assert listed(s)[1] == 2  # the two that asked to be public
    # The new page's box starts checked.
    assert re.search(rb'id="unlisted" checked', s.request("GET", "/new")[2])


def test_listing_off_answers_404_and_leaves_the_list_and_its_link_out(make_server):
    s = make_server(env={"VORLANE_PUBLIC_LISTING": "off", "VORLANE_GIT_URL": "https://git.test/v"})
    s.start()
    s.create(content="public, yet not listed")
    assert s.json("GET", "/api/public")[::2] == (404, {"error": "not found"})
    status, _, page = s.request("GET", "/history")
    assert status == 200 and b'id="no-listing"' in page and b'id="rows"' not in page
    for path in ["/history", "/new", "/settings", "/nosuch"]:
        body = s.request("GET", path, headers={"Accept": "text/html"})[2]
        assert b'href="/history"' not in body and b'class="logo" href="/new"' in body, path
        assert b'<a href="https://git.test/v" target="_blank" rel="noopener">Git</a>' in body


def test_the_git_link_shows_only_when_configured(server):
    body = server.request("GET", "/new")[2]
    assert b">Git</a>" not in body and b"example.com" not in body
    assert b'href="/history"' in body


@pytest.mark.parametrize("name, value", [("VORLANE_PUBLIC_LISTING", "of"),
                                         ("VORLANE_DEFAULT_VISIBILITY", "private")])
def test_a_listing_setting_that_does_not_read_stops_the_start(make_server, name, value):
    s = make_server(env={name: value})
    s.spawn()
    assert s.proc.wait(timeout=20) == 1
    assert f'{name}: "{value}" is neither' in s.read_log()
