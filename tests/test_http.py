"""The HTTP front and the route table, through the real binary."""

import re
import time

import pytest

from conftest import header_values


def test_root_redirects_to_history(server):
    status, headers, body = server.request("GET", "/")
    assert status == 302
    assert header_values(headers, "Location") == ["/history"]
    assert header_values(headers, "Content-Type") == ["text/html; charset=utf-8"]
    assert body == b'<a href="/history">Found</a>.\n\n'


def test_method_not_allowed_lists_every_matching_route(server):
    cases = [
        # A GET route serves HEAD too, and names both.
        ("DELETE", "/", ["GET", "HEAD", "POST", "PUT"]),
        ("PUT", "/settings", ["GET", "GET", "HEAD", "HEAD", "POST"]),
        ("OPTIONS", "/new", ["GET", "GET", "HEAD", "HEAD", "POST"]),
        ("OPTIONS", "/raw/x", ["GET", "HEAD"]),
        ("PUT", "/api/pastes", ["POST"]),
        ("HEAD", "/api/pastes", ["POST"]),
        ("PUT", "/api/pastes/can", ["DELETE", "GET", "HEAD", "POST"]),
        ("FOO", "/", []),
        ("FOO", "/api/pastes", []),
    ]
    for method, path, allow in cases:
        status, headers, body = server.request(method, path)
        assert status == 405, (method, path)
        assert body == b"", (method, path)
        assert sorted(header_values(headers, "Allow")) == allow, (method, path)


def test_unmatched_paths_get_the_json_not_found(server):
    for path in ["/api", "/api/", "/api/nothing", "/api/pastes/a/b/c", "/a/b", "/raw/",
                 "/raw/a/b", "/history/"]:
        status, headers, body = server.request("GET", path)
        assert status == 404, path
        assert header_values(headers, "Content-Type") == ["application/json"], path
        assert body == b'{"error":"not found"}\n', path


def test_fixed_route_without_the_method_falls_through_to_parameter_routes(server):
    status, _, body = server.request("GET", "/api/pastes/can")
    assert (status, body) == (404, b'{"error":"paste not found"}\n')
    status, _, _ = server.request("POST", "/new")
    assert status != 405


def test_every_answer_has_date_and_content_length_and_canonical_names(server):
    reply = server.raw(b"GET /api/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    head = reply.split(b"\r\n\r\n", 1)[0].decode()
    lines = head.split("\r\n")
    assert lines[0] == "HTTP/1.1 404 Not Found"
    names = [l.split(":", 1)[0] for l in lines[1:]]
    assert "Date" in names and "Content-Length" in names and "Content-Type" in names
    assert re.search(r"\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n", head + "\r\n")


def test_keep_alive_and_pipelined_requests_are_answered_in_order(server):
    reqs = b"".join(
        f"GET /api/n{i} HTTP/1.1\r\nHost: t\r\n\r\n".encode() for i in range(5))
    reqs += b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    reply = server.raw(reqs)
    statuses = re.findall(rb"HTTP/1.1 (\d{3})", reply)
    assert statuses == [b"404"] * 5 + [b"302"]


def test_header_limit(server):
    big = b"X-Big: " + b"a" * (1 << 20) + b"\r\n"
    reply = server.raw(b"GET / HTTP/1.1\r\nHost: t\r\n" + big + b"\r\n")
    assert reply.startswith(b"HTTP/1.1 431 ")
    # Just under the limit is fine.
    ok = b"X-Big: " + b"a" * ((1 << 20) - 200) + b"\r\n"
    reply = server.raw(b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + ok + b"\r\n")
    assert reply.startswith(b"HTTP/1.1 302 ")


def test_malformed_requests_get_400_and_the_server_stays_up(server):
    for bad in [b"GARBAGE\r\n\r\n", b"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
                b"GET / HTTP/1.1\r\n\r\n"]:
        reply = server.raw(bad)
        assert reply.startswith(b"HTTP/1.1 400 "), bad
    assert server.request("GET", "/")[0] == 302


def test_garbage_after_a_valid_request_answers_the_request_first(server):
    reply = server.raw(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n\x00\x01garbage\r\n\r\n")
    statuses = re.findall(rb"HTTP/1.1 (\d{3})", reply)
    assert statuses[0] == b"302"


def test_escaped_slash_stays_inside_a_segment(server):
    # "/a%2Fb" is one segment, so it reaches the paste view rather than the JSON 404.
    status, headers, _ = server.request("GET", "/a%2Fb")
    assert status != 404 or header_values(headers, "Content-Type") != ["application/json"]


def test_http10_keep_alive_is_confirmed(server):
    reply = server.raw(b"GET /api/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                       b"GET / HTTP/1.0\r\n\r\n")
    first, second = reply.split(b"HTTP/1.1 ")[1:3]
    assert b"\r\nConnection: keep-alive\r\n" in first
    assert b"\r\nConnection: close\r\n" in second


@pytest.mark.parametrize("framing, status", [
    (b"Transfer-Encoding: gzip\r\n", b"400"),
    (b"Transfer-Encoding: chunked, gzip\r\n", b"400"),
    (b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"400"),
    (b"Content-Length: 0, 0\r\n", b"400"),
    (b"Transfer-Encoding: gzip, chunked\r\n", b"501"),
])
def test_ambiguous_framing_is_refused_and_its_body_never_runs_as_a_request(server, framing,
                                                                          status):
    smuggled = b"GET /api/public HTTP/1.1\r\nHost: t\r\n\r\n"
    reply = server.raw(b"POST /api/pastes HTTP/1.1\r\nHost: t\r\n" + framing + b"\r\n" +
                       smuggled, read_timeout=3)
    assert reply.startswith(b"HTTP/1.1 " + status), reply
    assert reply.count(b"HTTP/1.1 ") == 1, reply
    assert b"Connection: close" in reply


CODED = "unsupported content encoding; send the body without one"


def test_a_coded_body_is_refused_415_before_it_is_read_on_every_route_with_a_body(server):
    pid = server.create(content="guarded", password="pw")["id"]
    json_err = ("application/json", ('{"error":"%s"}\n' % CODED).encode())
    plain = ("text/plain; charset=utf-8", (CODED + "\n").encode())
    cases = [
        ("POST", "/api/pastes", "application/json", "", "gzip", json_err),
        ("POST", "/api/guess-language", "application/json", "", "GZIP", json_err),
        ("POST", "/api/pastes/can", "multipart/form-data; boundary=b", "", "identity, br",
         json_err),
        ("PUT", "/", "text/plain", "", "deflate", plain),
        ("PUT", "/", "text/plain", "Accept: application/json\r\n", "gzip", json_err),
        ("POST", f"/unlock/{pid}", "application/x-www-form-urlencoded", "", "x-gzip", plain),
        ("POST", f"/{pid}", "application/x-www-form-urlencoded", "",
         "identity\r\nContent-Encoding: gzip", plain),
    ]
    for method, path, ctype, extra, coding, (want_type, want_body) in cases:
        # The body is announced and never sent: the answer cannot wait for it.
        t0 = time.time()
        reply = server.raw(f"{method} {path} HTTP/1.1\r\nHost: t\r\nContent-Type: {ctype}\r\n"
                           f"{extra}Content-Encoding: {coding}\r\nContent-Length: 100000\r\n\r\n"
                           .encode(), read_timeout=3)
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 415 "), (path, coding, reply)
        assert time.time() - t0 < 2.5, (path, coding)
        assert f"\r\nContent-Type: {want_type}\r\n".encode() in head + b"\r\n", (path, head)
        assert b"\r\nAccept-Encoding: identity\r\n" in head + b"\r\n", (path, head)
        assert body == want_body, (path, body)
    # Identity in any case is no coding at all.
    st, _, body = server.json("POST", "/api/pastes", {"content": "plain"},
                              {"Content-Type": "application/json",
                               "Content-Encoding": "Identity, identity"})
    assert st == 201, body
