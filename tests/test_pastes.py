"""The paste API: create, read, raw, delete, redeem and the public listing."""

import json
import time

import pytest

from conftest import header_values


def test_create_answers_all_keys_and_the_generated_id(server):
    status, headers, body = server.json("POST", "/api/pastes",
                                        {"content": "x", "custom_slug": "my-slug",
                                         "id": "forged", "created_at": 5, "expires_at": 7})
    assert status == 201
    assert list(body) == ["api_url", "created_at", "deletion_token", "expires_at", "id",
                          "rate_limit", "raw_url", "url"]
    pid = body["id"]
    assert len(pid) == 6 and pid != "forged"
    assert body["url"] == "/" + pid and body["raw_url"] == "/raw/" + pid
    assert body["api_url"] == "/api/pastes/" + pid
    assert body["expires_at"] is None and body["created_at"] > 5
    assert body["rate_limit"] == {"burst": 5, "create_per_sec": 1}
    assert len(body["deletion_token"]) == 32
    assert headers["X-Ratelimit-Limit"] == "1" and headers["X-Ratelimit-Burst"] == "5"
    # Reachable under the custom slug too, always answering the generated id.
    status, _, got = server.json("GET", "/api/pastes/my-slug")
    assert status == 200 and got["id"] == pid


@pytest.mark.parametrize("body,status,message", [
    (b"null", 400, "content is required"),
    (b"{}", 400, "content is required"),
    (b'{"content": null}', 400, "content is required"),
    (b'{"content": " \\n\\t\\u00a0\\u3000"}', 400, "content is required"),
    (b"", 400, "invalid json body"),
    (b"[]", 400, "invalid json body"),
    (b'{"content": 5}', 400, "invalid json body"),
    (b'{"content": "x", "view_count": "many"}', 400, "invalid json body"),
    (b'{"content": "x"', 400, "invalid json body"),
    (b'{"content": "x", "visibility": "Public"}', 400, "visibility must be public or unlisted"),
    (b'{"content": "x", "expires_in": "1.5d"}', 400,
     'invalid expires_in: time: unknown unit "d" in duration "1.5d"'),
    (b'{"content": "x", "custom_slug": "history"}', 400, "that slug is reserved"),
    (b'{"content": "x", "content_type": "text/html\\r\\nX-Evil: 1"}', 400, "invalid content_type"),
])
def test_create_refusals(server, body, status, message):
    got_status, headers, got = server.json("POST", "/api/pastes", body)
    assert (got_status, got) == (status, {"error": message})
    assert headers["X-Ratelimit-Limit"] == "1"


def test_create_accepts_trailing_bytes_and_case_insensitive_keys(server):
    status, _, body = server.json("POST", "/api/pastes", b'{"Content": "hi"} trailing junk')
    assert status == 201
    assert server.json("GET", body["api_url"])[2]["content"] == "hi"


def test_content_size_limit_counts_decoded_bytes(make_server):
    s = make_server(env={"VORLANE_MAX_TEXT": "100"}).start()
    assert s.json("POST", "/api/pastes", {"content": "a" * 100})[0] == 201
    status, _, body = s.json("POST", "/api/pastes", {"content": "a" * 101})
    assert (status, body) == (413, {"error": "content exceeds max 100 bytes"})
    # 100 bytes written as 600 bytes of escapes still fit.
    escaped = '{"content": "' + "\\u0001" * 100 + '"}'
    assert s.json("POST", "/api/pastes", escaped)[0] == 201
    # Blank content beyond the limit is "required", not "too large".
    assert s.json("POST", "/api/pastes", {"content": " " * 500})[2] == {
        "error": "content is required"}
    # A body far beyond anything acceptable is refused without being read.
    reply = s.raw(b"POST /api/pastes HTTP/1.1\r\nHost: t\r\nContent-Length: 52428800\r\n\r\n{")
    assert reply.startswith(b"HTTP/1.1 413 ")
    assert reply.endswith(b'\r\n\r\n{"error":"content exceeds max 100 bytes"}\n')


def test_negative_limit_refuses_every_content(make_server):
    s = make_server(env={"VORLANE_MAX_TEXT": "-1"}).start()
    status, _, body = s.json("POST", "/api/pastes", {"content": "x"})
    assert (status, body) == (413, {"error": "content exceeds max -1 bytes"})


def test_create_rate_limit(server):
    src = "127.9.9.9"
    statuses = [server.json("POST", "/api/pastes", {"content": "x"}, source=src)[0]
                for _ in range(6)]
    assert statuses == [201] * 5 + [429]
    status, headers, body = server.json("POST", "/api/pastes", {"content": "x"}, source=src)
    assert (status, body) == (429, {"error": "rate limit exceeded"})
    assert headers["Retry-After"] == "1"
    assert headers["X-Ratelimit-Limit"] == "1" and headers["X-Ratelimit-Burst"] == "5"
    time.sleep(1.05)
    assert server.json("POST", "/api/pastes", {"content": "x"}, source=src)[0] == 201


def test_read_answer_and_nulls(server):
    p = server.create(content="body", content_type="application/json")
    status, _, got = server.json("GET", p["api_url"])
    assert status == 200
    assert got == {"content": "body", "content_type": "application/json",
                   "created_at": p["created_at"], "id": p["id"], "language": None,
                   "title": None, "view_count": 0, "visibility": "public"}
    q = server.create(language="", title="t", visibility="unlisted")
    got = server.json("GET", q["api_url"])[2]
    assert got["language"] == "" and got["title"] == "t" and got["visibility"] == "unlisted"
    assert server.json("GET", "/api/pastes/nosuch")[:3:2] == (404, {"error": "paste not found"})


def test_raw_serves_stored_type_counts_views_and_is_sandboxed(server):
    p = server.create(content="{\"a\":1}", content_type="application/json")
    status, headers, body = server.request("GET", p["raw_url"])
    assert status == 200 and body == b'{"a":1}'
    assert header_values(headers, "Content-Type") == ["application/json"]
    assert header_values(headers, "Content-Security-Policy") == ["sandbox"]
    assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]
    server.request("GET", p["raw_url"])
    assert server.json("GET", p["api_url"])[2]["view_count"] == 2
    plain = server.create()
    assert header_values(server.request("GET", plain["raw_url"])[1], "Content-Type") == [
        "text/plain; charset=utf-8"]
    status, headers, body = server.request("GET", "/raw/nosuch")
    assert (status, body) == (404, b"not found\n")
    assert header_values(headers, "Content-Type") == ["text/plain; charset=utf-8"]
    assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]


def test_expired_paste(server):
    p = server.create(expires_in="-1s")
    assert server.json("GET", p["api_url"])[::2] == (404, {"error": "paste expired"})
    assert server.request("GET", p["raw_url"])[::2] == (404, b"paste expired\n")
    assert server.create(expires_in="1h")["expires_at"] is not None


def test_password_protected_paste(server):
    p = server.create(password="s3cret")
    url = p["api_url"]
    cases = [
        ({}, "", 401),
        ({"X-Paste-Password": "s3cret"}, "", 200),
        ({}, "?password=s3cret", 200),
        ({"X-Paste-Password": "wrong"}, "?password=s3cret", 401),
        ({"X-Paste-Password": ""}, "?password=s3cret", 200),
        ({"X-Paste-Password": "S3cret"}, "", 401),
    ]
    for headers, query, want in cases:
        status, _, body = server.json("GET", url + query, headers=headers)
        assert status == want, (headers, query)
        if want == 401:
            assert body == {"error": "password required"}
    # The raw path takes the header alone: a password in the address is never read there.
    assert server.request("GET", p["raw_url"] + "?password=s3cret")[::2] == (
        401, b"password required\n")
    assert server.request("GET", p["raw_url"], headers={"X-Paste-Password": "s3cret"})[::2] == (
        200, b"hello")
    # Expiry is judged before the password.
    e = server.create(password="x", expires_in="-1s")
    assert server.json("GET", e["api_url"])[2] == {"error": "paste expired"}


def test_burn_after_read(server):
    p = server.create(burn_after_read=True)
    status, _, body = server.json("GET", p["api_url"])
    assert status == 200 and body["view_count"] == 0
    assert server.json("GET", p["api_url"])[::2] == (404, {"error": "paste not found"})


def test_readers_racing_for_a_burn_paste_see_it_once(server):
    """Reads that overlap, by JSON and raw alike, show a burn paste to one reader only: the
    others find it gone."""
    import concurrent.futures
    for path in ("{api}", "/raw/{id}"):
        p = server.create(content="only once", burn_after_read=True)
        url = path.format(api=p["api_url"], id=p["id"])
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = sorted(pool.map(lambda _: server.request("GET", url)[0], range(16)))
        assert statuses == [200] + [404] * 15, (url, statuses)


@pytest.mark.parametrize("suffix", ["", "/redeem"])
def test_delete_and_redeem(server, suffix):
    p = server.create(custom_slug=f"del{len(suffix)}")
    url = "/api/pastes/" + f"del{len(suffix)}" + suffix
    assert server.json("DELETE", url)[::2] == (400, {"error": "token required"})
    assert server.json("DELETE", "/api/pastes/nosuch" + suffix)[::2] == (
        400, {"error": "token required"})
    assert server.json("DELETE", "/api/pastes/nosuch" + suffix + "?token=x")[::2] == (
        404, {"error": "paste not found"})
    token = p["deletion_token"]
    wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
    assert server.json("DELETE", url + "?token=" + wrong)[::2] == (403, {"error": "invalid token"})
    assert server.json("DELETE", url + "?token=" + token[:-1])[::2] == (
        403, {"error": "invalid token"})
    want = "deleted" if suffix else "soft-deleted"
    assert server.json("DELETE", url + "?token=" + token)[::2] == (200, {"status": want})
    assert server.json("GET", p["api_url"])[::2] == (404, {"error": "paste not found"})
    with server.db() as db:
        rows = db.execute("SELECT COUNT(*) FROM pastes WHERE id=?", (p["id"],)).fetchone()[0]
    assert rows == (0 if suffix else 1)


def test_legacy_plain_token_still_redeems(server):
    p = server.create()
    with server.db() as db:
        db.execute("UPDATE pastes SET deletion_token='plain-legacy-token' WHERE id=?", (p["id"],))
    url = p["api_url"] + "/redeem?token="
    assert server.json("DELETE", url + "plain-legacy-tokem")[0] == 403
    assert server.json("DELETE", url + "plain-legacy-token")[::2] == (200, {"status": "deleted"})


def test_public_listing(make_server):
    s = make_server().start()
    first = s.create(content="\u00e9abcd", custom_slug="withslug", title="T", language="go")
    time.sleep(1.01)  # distinct creation seconds give a fixed order
    second = s.create(content="two")
    s.create(visibility="unlisted")
    s.create(expires_in="-1s")
    gone = s.create()
    s.json("DELETE", gone["api_url"] + "?token=" + gone["deletion_token"])

    status, _, body = s.json("GET", "/api/public")
    assert status == 200
    assert (body["limit"], body["offset"], body["total"]) == (25, 0, 2)
    assert [i["id"] for i in body["items"]] == [second["id"], first["id"]]
    assert body["items"][1] == {"created_at": first["created_at"], "custom_slug": "withslug",
                                "id": first["id"], "language": "go", "size": 5, "title": "T",
                                "view_count": 0}
    assert body["items"][0]["custom_slug"] is None and body["items"][0]["title"] is None

    for query, limit, offset in [("limit=100", 100, 0), ("limit=101", 25, 0), ("limit=0", 25, 0),
                                 ("limit=-5", 25, 0), ("limit=x", 25, 0), ("limit=", 25, 0),
                                 ("limit=%2B7", 7, 0), ("offset=-10", 25, -10),
                                 ("offset=abc", 25, 0),
                                 ("offset=99999999999999999999", 25, 9223372036854775807),
                                 ("limit=1&offset=1", 1, 1)]:
        body = s.json("GET", "/api/public?" + query)[2]
        assert (body["limit"], body["offset"]) == (limit, offset), query
    assert [i["id"] for i in s.json("GET", "/api/public?limit=1&offset=1")[2]["items"]] == [
        first["id"]]
    assert len(s.json("GET", "/api/public?offset=-10")[2]["items"]) == 2
    body = s.json("GET", "/api/public?offset=50")[2]
    assert body["items"] == [] and body["total"] == 2
