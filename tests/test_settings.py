"""Settings as the running binary reads them: sizes with units, one warning for a value that does
not read (and a start that succeeds all the same), and the creation bucket's two settings."""

import time

from conftest import fresh_source
from test_startup import LOG_LINE


def log_messages(server):
    """The server's log lines (standard error), without the access log that shares the file."""
    return [m.group(1) for m in map(LOG_LINE.match, server.read_log().splitlines()) if m]


def test_a_size_with_a_unit_is_the_limit(make_server):
    s = make_server(env={"VORLANE_MAX_TEXT": "1MB"}).start()
    assert s.json("POST", "/api/pastes", {"content": "a" * 1_000_000})[0] == 201
    status, _, body = s.json("POST", "/api/pastes", {"content": "a" * 2_000_000})
    assert (status, body) == (413, {"error": "content exceeds max 1000000 bytes"})
    # The terminal upload reads the same limit.
    assert s.request("POST", "/", b"a" * 1_000_001)[0] == 413
    assert not [m for m in log_messages(s) if m.startswith("warning:")]


def test_a_value_that_does_not_read_warns_once_and_the_start_goes_on(make_server):
    s = make_server(env={"VORLANE_MAX_TEXT": "100kb!", "VORLANE_MAX_ITEM": "", "VORLANE_WORKERS":
                         "8"}).start()
    # Served, with the default limit.
    assert s.json("POST", "/api/pastes", {"content": "a" * 200_000})[0] == 201
    s.stop()
    warnings = [m for m in log_messages(s) if m.startswith("warning:")]
    assert warnings == [
        'warning: VORLANE_MAX_TEXT="100kb!" does not read as bytes (a whole number, or one with '
        'a unit: 512KiB, 25MiB, 1MB, 2G); the default 5242880 is used']
    # Before the listening line: it is about the start.
    msgs = log_messages(s)
    assert msgs.index(warnings[0]) < next(i for i, m in enumerate(msgs)
                                          if m.startswith("vorlane listening"))


def test_the_creation_bucket_follows_its_two_settings(make_server):
    s = make_server(env={"VORLANE_CREATE_BURST": "2", "VORLANE_CREATE_RATE": "4"}).start()
    src = fresh_source()
    answers = [s.json("POST", "/api/pastes", {"content": "x"}, source=src) for _ in range(3)]
    assert [a[0] for a in answers] == [201, 201, 429]
    assert answers[0][2]["rate_limit"] == {"burst": 2, "create_per_sec": 4}
    for _, headers, _ in answers:
        assert (headers["X-Ratelimit-Limit"], headers["X-Ratelimit-Burst"]) == ("4", "2")
    assert answers[2][1]["Retry-After"] == "1"
    # The terminal upload spends from the same bucket.
    status, headers, _ = s.request("POST", "/", b"x", source=src)
    assert status == 429
    # At 4 a second a token is back within a quarter of a second.
    time.sleep(0.3)
    assert s.json("POST", "/api/pastes", {"content": "x"}, source=src)[0] == 201
    # Another client has its own full bucket.
    other = fresh_source()
    assert [s.json("POST", "/api/pastes", {"content": "x"}, source=other)[0]
            for _ in range(3)] == [201, 201, 429]
