"""Who may create: API keys made by `vorlane key`, presented as a Bearer token on every create,
refused when missing (VORLANE_CREATE=key), unknown or revoked (on every process of the database),
limited by each key's rate and daily byte quota, counted in metrics by name and never logged."""

import os
import subprocess
import time
from urllib.parse import urlparse

import pytest

from conftest import BIN, ON_POSTGRES, Server, free_port
from test_health_metrics import samples, scrape

FORM = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nAAA\r\n"
        b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.txt\"\r\n\r\nBBB\r\n"
        b"--B--\r\n")
ONE_FILE = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nAAA\r\n"
            b"--B--\r\n")
MULTIPART = {"Content-Type": "multipart/form-data; boundary=B"}


def cli(db, *args):
    env = dict(os.environ, VORLANE_DB=db)
    p = subprocess.run([BIN, *args], env=env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def add_key(s, name, *flags):
    code, out, err = cli(s.db_path, "key", "add", name, *flags)
    assert code == 0, err
    return out.strip()


def bearer(key, **more):
    return {"Authorization": f"Bearer {key}", **more}


def create(s, key=None, content="words", **fields):
    headers = bearer(key) if key else {}
    return s.json("POST", "/api/pastes", {"content": content, **fields}, headers=headers)


@pytest.fixture(scope="module")
def keyed():
    """A server on which only key holders create."""
    s = Server(env={"VORLANE_CREATE": "key"}).start()
    yield s
    s.stop()


def test_a_keyed_instance_refuses_creates_without_a_key_on_every_create_path(keyed):
    s = keyed
    key = add_key(s, "team")
    assert key.startswith("vk_") and len(key) == 46

    # Without a key: 401 with the challenge and a one-line hint, in the form each path answers.
    status, headers, body = create(s)
    assert status == 401 and {k.lower(): v for k, v in headers.items()}["www-authenticate"] == "Bearer"
    assert body == {"error": "creating here needs an API key: send the header "
                             "Authorization: Bearer KEY"}
    status, headers, text = s.request("POST", "/", b"from a terminal")
    assert status == 401 and {k.lower(): v for k, v in headers}["www-authenticate"] == "Bearer"
    assert text.count(b"\n") == 1 and b"try: curl -H 'Authorization: Bearer KEY'" in text
    for path, body in [("/api/pastes/can", FORM), ("/", ONE_FILE), ("/", FORM)]:
        assert s.request("POST", path, body, headers=MULTIPART)[0] == 401, path
    for bad in ["Bearer vk_" + "A" * 43, "Bearer " + key[:-1], "Bearer", "Basic " + key]:
        status, _, body = s.json("POST", "/api/pastes", {"content": "x"},
                                 headers={"Authorization": bad})
        assert status == 401, bad

    # With it: every path creates, and reads stay public.
    status, _, body = create(s, key, content="with a key")
    assert status == 201
    assert s.json("GET", body["api_url"])[2]["content"] == "with a key"
    status, _, text = s.request("POST", "/", b"terminal", headers=bearer(key))
    assert status == 201
    assert s.request("GET", "/raw" + urlparse(text.decode().split()[0]).path)[2] == b"terminal"
    assert s.request("POST", "/", ONE_FILE, headers=bearer(key, **MULTIPART))[0] == 201
    assert s.request("POST", "/", FORM, headers=bearer(key, **MULTIPART))[0] == 201
    assert s.request("POST", "/api/pastes/can", FORM, headers=bearer(key, **MULTIPART))[0] == 201
    # The scheme's name in any case.
    assert s.json("POST", "/api/pastes", {"content": "x"},
                  headers={"Authorization": "bEaReR " + key})[0] == 201


def test_an_open_instance_still_refuses_unknown_keys_and_counts_known_ones(make_server):
    s = make_server().start()
    assert create(s)[0] == 201
    status, headers, body = create(s, "vk_unknown")
    assert (status, body) == (401, {"error": "invalid API key"})
    assert {k.lower(): v for k, v in headers.items()}["www-authenticate"] == "Bearer"
    key = add_key(s, "counted", "--rate", "1/min")
    assert create(s, key)[0] == 201
    status, headers, body = create(s, key)
    assert status == 429 and int(headers["Retry-After"]) > 1


def test_a_revoked_key_is_refused_within_a_second_by_every_process(make_server):
    first = make_server(env={"VORLANE_CREATE": "key"}).start()
    # A second server on the same PostgreSQL database; on SQLite the command line is the other
    # process writing the file the server reads.
    servers = [first]
    if ON_POSTGRES:
        servers.append(make_server(env={"VORLANE_CREATE": "key",
                                        "VORLANE_DB": first.db_path}).start())
    key = add_key(first, "leaving")
    for s in servers:
        assert create(s, key)[0] == 201  # now held in each process's cache
    code, out, _ = cli(first.db_path, "key", "revoke", "leaving")
    assert code == 0 and "revoked" in out
    revoked = time.monotonic()
    pending = set(range(len(servers)))
    while pending and time.monotonic() - revoked < 5:
        for i in list(pending):
            status, _, body = create(servers[i], key)
            if status == 401:
                assert body == {"error": "this API key was revoked"}
                pending.discard(i)
    took = time.monotonic() - revoked
    assert not pending
    # The cache keeps a key a second at most; the rest is the requests' own time.
    assert took < 1.5, took


def test_rate_and_daily_quota_answer_429_with_retry_after(make_server):
    s = make_server().start()
    fast = add_key(s, "fast", "--rate", "2/min")
    assert [create(s, fast)[0] for _ in range(2)] == [201, 201]
    status, headers, body = create(s, fast)
    assert status == 429 and body == {"error": "this API key's rate limit exceeded"}
    assert 1 < int(headers["Retry-After"]) <= 30

    small = add_key(s, "small", "--quota", "10/day")
    assert create(s, small, content="123456")[0] == 201
    status, headers, body = create(s, small, content="123456")
    assert status == 429 and "daily quota of 10 bytes" in body["error"]
    assert 0 < int(headers["Retry-After"]) <= 86400
    # A create refused for its own sake costs nothing: what is left still fits.
    assert create(s, small, content="1234", expires_in="soon")[0] == 400
    assert create(s, small, content="1234")[0] == 201
    assert create(s, small, content="1")[0] == 429
    # Cans and terminal uploads are charged too.
    status, _, text = s.request("POST", "/", b"x", headers=bearer(small))
    assert status == 429 and text.startswith(b"this API key's daily quota") and b"try:" not in text
    assert s.request("POST", "/api/pastes/can", FORM, headers=bearer(small, **MULTIPART))[0] == 429


@pytest.mark.skipif(not ON_POSTGRES, reason="one SQLite file is served by one process")
def test_the_daily_quota_holds_across_processes(make_server):
    first = make_server().start()
    second = make_server(env={"VORLANE_DB": first.db_path}).start()
    key = add_key(first, "shared", "--quota", "10/day")
    assert create(first, key, content="123456")[0] == 201
    assert create(second, key, content="123456")[0] == 429
    assert create(second, key, content="1234")[0] == 201


def test_keys_are_counted_by_name_in_metrics_and_never_logged(make_server):
    mport = free_port()
    s = make_server(env={"VORLANE_METRICS_ADDR": f"127.0.0.1:{mport}",
                         "VORLANE_CREATE": "key"}).start()
    key = add_key(s, "metered")
    for _ in range(3):
        assert create(s, key)[0] == 201
    assert s.request("POST", "/", b"t", headers=bearer(key))[0] == 201
    assert create(s, key[:-2] + "zz")[0] == 401
    assert create(s, "vk_not_a_key", custom_slug="x")[0] == 401
    status, _, text = scrape(mport)
    assert status == 200
    assert samples(text)[("vorlane_creates_by_key_total", (("key", "metered"),))] == 4
    with s.db() as db:
        digest = db.execute("SELECT digest FROM api_keys WHERE name = 'metered'").fetchone()[0]
    assert digest.startswith("sha256:") and key not in digest
    s.stop()
    log = s.read_log()
    assert "POST /api/pastes 201" in log
    for secret in [key, key[3:], key[:-2] + "zz", "vk_not_a_key", digest[7:]]:
        assert secret not in log and secret not in text


def test_the_key_commands_on_the_database(make_server):
    s = make_server().start()
    db = s.db_path
    code, out, err = cli(db, "key", "add", "ops", "--rate", "30/min", "--quota=5MiB/day",
                         "--admin")
    assert code == 0 and out.startswith("vk_") and out.count("\n") == 1
    key = out.strip()
    assert "shown this once" in err and key not in err
    for args, status, says in [
        (["key", "add", "ops"], 1, "exists already"),
        (["key", "add", "bad name"], 2, "NAME is 1 to 64"),
        (["key", "add", "x", "--rate", "fast"], 2, "--rate takes N/min"),
        (["key", "add", "x", "--quota", "0/day"], 2, "--quota takes BYTES/day"),
        (["key", "add", "x", "--rate"], 2, "--rate needs a value"),
        (["key", "list", "--admin"], 2, "go with key add"),
        (["key", "revoke", "nobody"], 1, "no unrevoked key nobody"),
        (["key", "rotate"], 2, "unknown key command"),
    ]:
        code, _, err = cli(db, *args)
        assert (code, says in err) == (status, True), (args, err)
    assert cli(db, "key", "add", "plain")[0] == 0

    code, out, _ = cli(db, "key", "list")
    assert code == 0
    header, *rows = out.splitlines()
    assert header.split() == ["NAME", "CREATED", "RATE/MIN", "QUOTA/DAY", "ADMIN", "REVOKED",
                              "LAST", "USED"]
    assert [r.split()[0] for r in rows] == ["ops", "plain"]
    ops = rows[0].split()
    assert ops[2:6] == ["30", str(5 << 20), "yes", "-"] and ops[6] == "never"
    assert rows[1].split()[2:5] == ["-", "-", "no"]
    assert key not in out and "sha256" not in out

    assert create(s, key)[0] == 201
    assert cli(db, "key", "revoke", "ops")[0] == 0
    ops = cli(db, "key", "list")[1].splitlines()[1].split()
    assert ops[5] != "-" and ops[6] != "never"  # revoked, and used before


def test_a_word_other_than_open_or_key_ends_the_start(make_server):
    s = make_server(env={"VORLANE_CREATE": "keys"})
    s.spawn()
    assert s.proc.wait(timeout=20) != 0
    assert 'VORLANE_CREATE: "keys" is neither open nor key' in s.read_log()
