"""POST /api/guess-language through the real binary."""

import pytest


@pytest.mark.parametrize("body,want", [
    (b'{"content": ""}', ""),
    (b'{"content": "  \\n "}', ""),
    (b"{}", ""),
    (b"null", ""),
    (b'{"content": "{\\"a\\": 1}"}', "json"),
    (b'{"content": "  [1, 2]  "}', "json"),
    (b'{"content": "#!/bin/bash\\necho hi"}', "bash"),
    (b'{"content": "package main\\n\\nfunc main() {}\\n"}', "go"),
    (b'{"content": "SELECT id FROM t"}', "sql"),
    (b'{"content": "select id from t"}', "sql"),
    (b'{"content": "and then..."}', "lua"),
    (b'{"content": "Note: something"}', "yaml"),
    (b'{"content": "hello world"}', "text"),
    (b'{"CONTENT": "hello world"} trailing', "text"),
])
def test_guesses(server, body, want):
    status, headers, got = server.json("POST", "/api/guess-language", body)
    assert (status, got) == (200, {"language": want})
    assert headers["X-Ratelimit-Limit"] == "1" and headers["X-Ratelimit-Burst"] == "5"


@pytest.mark.parametrize("body", [b'{"content": 5}', b"", b"not json"])
def test_bad_bodies(server, body):
    status, headers, got = server.json("POST", "/api/guess-language", body)
    assert (status, got) == (400, {"error": "invalid json body"})
    assert headers["X-Ratelimit-Limit"] == "1"


def test_guess_has_its_own_bucket(server):
    src = "127.8.8.8"
    for _ in range(5):
        assert server.json("POST", "/api/pastes", {"content": "x"}, source=src)[0] == 201
    assert server.json("POST", "/api/pastes", {"content": "x"}, source=src)[0] == 429
    statuses = [server.json("POST", "/api/guess-language", b"{}", source=src)[0]
                for _ in range(6)]
    assert statuses == [200] * 5 + [429]
    status, headers, body = server.json("POST", "/api/guess-language", b"{}", source=src)
    assert (status, body, headers["Retry-After"]) == (429, {"error": "rate limit exceeded"}, "1")
