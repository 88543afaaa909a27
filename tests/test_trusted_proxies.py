"""Clients behind a trusted reverse proxy: buckets keyed by X-Forwarded-For, through the binary."""

import os

from test_startup import messages, run_to_exit

PROXY = "127.0.0.10"  # outside the range fresh_source() hands out


def exhaust(server, source, xff):
    """Creates from `source` claiming `xff` until refused; bounded, so a slow run still ends."""
    for _ in range(20):
        status, _, _ = server.json("POST", "/api/pastes", {"content": "x"},
                                   headers={"X-Forwarded-For": xff}, source=source)
        if status == 429:
            return
        assert status == 201
    raise AssertionError("never rate-limited")


def create_status(server, source, xff):
    return server.json("POST", "/api/pastes", {"content": "x"},
                       headers={"X-Forwarded-For": xff}, source=source)[0]


def test_trusted_peer_limits_each_forwarded_client_apart(make_server):
    s = make_server(env={"VORLANE_TRUSTED_PROXIES": f"{PROXY}, 10.0.0.0/8"}).start()
    exhaust(s, PROXY, "198.51.100.1")
    # The same client behind a second trusted hop shares the bucket; another client does not.
    assert create_status(s, PROXY, "198.51.100.1, 10.1.2.3") == 429
    assert create_status(s, PROXY, "203.0.113.7, 198.51.100.2") == 201


def test_untrusted_peer_header_is_ignored(make_server):
    s = make_server(env={"VORLANE_TRUSTED_PROXIES": PROXY}).start()
    source = "127.0.0.11"
    exhaust(s, source, "198.51.100.1")
    assert create_status(s, source, "198.51.100.2") == 429


def test_bad_entry_fails_the_start_before_the_database(tmp_path):
    db = tmp_path / "x.db"
    code, lines = run_to_exit({"VORLANE_DB": str(db), "VORLANE_ADDR": "127.0.0.1:0",
                               "VORLANE_TRUSTED_PROXIES": "127.0.0.1 10.0.0.0/33"}, tmp_path)
    assert code == 1
    assert messages(lines) == [
        'VORLANE_TRUSTED_PROXIES: "10.0.0.0/33": the prefix length is larger than 32']
    assert not os.path.exists(db)
