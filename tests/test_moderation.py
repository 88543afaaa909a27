"""Operators' moderation through the binary, on either engine (the suite's PostgreSQL run gives
every server a database there): creators' networks kept as keyed hashes and cleared after their
retention, bans by network and by paste id, and the audit trail of operators' actions."""

import http.client
import itertools
import json
import os
import pwd
import re
import socket
import subprocess
import time

import pytest

from conftest import BIN, Server


def cli(server, *args):
    env = dict(os.environ, VORLANE_DB=server.db_path)
    p = subprocess.run([BIN, *args], env=env, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def create_from(server, source, headers=None, host="127.0.0.1"):
    """The status of a JSON create from `source` (a loopback address of either family)."""
    conn = http.client.HTTPConnection(host, server.port, timeout=30, source_address=(source, 0))
    try:
        conn.request("POST", "/api/pastes", body=json.dumps({"content": "x"}),
                     headers={"Content-Type": "application/json", **(headers or {})})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def terminal_from(server, source):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30,
                                      source_address=(source, 0))
    try:
        conn.request("POST", "/", body=b"some text")
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def hosts(prefix):
    """Fresh addresses of one /24 (or of one /64, for IPv6 text)."""
    return (f"{prefix}{n}" for n in itertools.count(2))


# Polling a ban's arrival creates many pastes from one network; the limiter must not answer first.
UNLIMITED = {"VORLANE_CREATE_RATE": "1000", "VORLANE_CREATE_BURST": "1000"}


def until(check, seconds=5.0):
    """Waits for `check()` to hold, at most `seconds`; its last value."""
    deadline = time.time() + seconds
    while True:
        got = check()
        if got or time.time() > deadline:
            return got
        time.sleep(0.05)


def _answers(server):
    try:
        with socket.create_connection(("::1", server.port), timeout=0.2):
            return True
    except OSError:
        return False


def creator_of(server, paste_id):
    with server.db() as c:
        return c.execute("SELECT creator_network FROM pastes WHERE id = ?", (paste_id,)).fetchone()[0]


@pytest.mark.parametrize("banned, outside", [
    ("127.5.5.0/24", "127.5.6.1"),
    ("127.5.5.9", "127.6.5.9"),
])
def test_a_ban_by_network_refuses_creates_from_its_slash_24(make_server, banned, outside):
    s = make_server(env=UNLIMITED).start()
    inside = hosts("127.5.5.")
    status, body = create_from(s, next(inside))
    assert status == 201, body
    hashed = creator_of(s, json.loads(body)["id"])
    # A keyed hash: no address, and not a plain digest of the network either.
    assert re.fullmatch(r"[0-9a-f]{64}", hashed) and "127." not in hashed
    code, out, err = cli(s, "ban", banned, "--for", "30d")
    assert code == 0, err
    assert "127.5.5.0/24" in out and hashed in out
    status, body = until(
        lambda: (lambda r: r if r[0] == 403 else None)(create_from(s, next(inside))))
    assert b"not allowed from your network" in body
    assert terminal_from(s, next(inside))[0] == 403
    assert create_from(s, outside)[0] == 201
    code, out, _ = cli(s, "bans")
    assert code == 0 and "127.5.5.0/24" in out and hashed in out
    code, _, err = cli(s, "unban", banned)
    assert code == 0, err
    assert until(lambda: create_from(s, next(inside))[0] == 201)
    assert cli(s, "unban", banned)[0] == 1


def test_a_ban_by_paste_id_bans_its_creators_network(make_server):
    s = make_server(env=UNLIMITED).start()
    status, body = create_from(s, "127.7.7.3")
    assert status == 201
    paste = json.loads(body)["id"]
    bystander = json.loads(create_from(s, "127.7.8.3")[1])["id"]
    code, out, err = cli(s, "ban", paste)
    assert code == 0 and f"creator of {paste}" in out, err
    inside = hosts("127.7.7.")
    assert until(lambda: create_from(s, next(inside))[0] == 403)
    assert create_from(s, "127.7.8.4")[0] == 201
    # Unbanned by the paste's id as it was banned; the other creator's paste bans nobody yet.
    assert cli(s, "unban", bystander)[0] == 1
    assert cli(s, "unban", paste)[0] == 0
    assert until(lambda: create_from(s, next(inside))[0] == 201)
    assert cli(s, "ban", "nosuchid")[0] == 1


def test_ipv6_creators_are_grouped_by_their_slash_64(make_server):
    # Directly from ::1, and behind a trusted proxy from the forwarded client, as the limiter
    # takes it.
    s = make_server(env={**UNLIMITED, "VORLANE_TRUSTED_PROXIES": "127.0.0.0/8"})
    # On IPv6 loopback alone, at a port free there.
    with socket.socket(socket.AF_INET6) as probe:
        probe.bind(("::1", 0))
        port = probe.getsockname()[1]
    s.port = port
    s.env["VORLANE_ADDR"] = f"[::1]:{port}"
    s.spawn()
    assert until(lambda: s.proc.poll() is None and _answers(s), 20)
    second = make_server(env={**UNLIMITED, "VORLANE_DB": s.db_path,
                              "VORLANE_TRUSTED_PROXIES": "127.0.0.0/8"}).start()
    assert create_from(s, "::1", host="::1")[0] == 201
    assert cli(s, "ban", "::1")[0] == 0
    assert until(lambda: create_from(s, "::1", host="::1")[0] == 403)

    # Behind a trusted proxy, on a second server of the same database.
    proxies = hosts("127.9.0.")
    fwd = lambda a: {"X-Forwarded-For": a}
    assert create_from(second, next(proxies), fwd("2001:db8:1:2::5"))[0] == 201
    code, out, err = cli(s, "ban", "2001:db8:1:2:ffff::/64")
    assert code == 0 and "[2001:db8:1:2::]/64" in out, err
    inside = hosts("2001:db8:1:2::")
    assert until(lambda: create_from(second, next(proxies), fwd(next(inside)))[0] == 403)
    assert create_from(second, next(proxies), fwd("2001:db8:1:3::1"))[0] == 201
    # A prefix shorter than the network a creator is kept under names no one network.
    assert cli(s, "ban", "2001:db8::/48")[0] == 1


def test_the_creators_hash_is_cleared_after_its_retention(make_server):
    s = make_server(env={"VORLANE_CREATOR_RETENTION": "1", "VORLANE_SWEEP_SECONDS": "1"}).start()
    status, body = create_from(s, "127.8.1.1")
    assert status == 201
    paste = json.loads(body)["id"]
    status, body = s.request("POST", "/api/pastes/can",
                             b"--b\r\nContent-Disposition: form-data; name=\"file\"; "
                             b"filename=\"a.txt\"\r\n\r\none\r\n--b--\r\n",
                             {"Content-Type": "multipart/form-data; boundary=b"})[::2]
    assert status == 201, body
    can = json.loads(body)["id"]
    with s.db() as c:
        assert c.execute("SELECT creator_network FROM paste_cans WHERE id = ?",
                         (can,)).fetchone()[0]
    assert creator_of(s, paste)

    def cleared():
        with s.db() as c:
            return (c.execute("SELECT creator_network FROM pastes WHERE id = ?",
                              (paste,)).fetchone()[0] is None and
                    c.execute("SELECT creator_network FROM paste_cans WHERE id = ?",
                              (can,)).fetchone()[0] is None)
    assert until(cleared, 10)
    # The paste stays; only whom it came from is forgotten.
    assert s.json("GET", f"/api/pastes/{paste}")[0] == 200
    assert cli(s, "ban", paste)[0] == 1


def test_operators_actions_are_audited_and_logged(make_server):
    s = make_server(env=UNLIMITED).start()
    assert cli(s, "ban", "127.3.3.3")[0] == 0
    code, _, err = cli(s, "unban", "127.3.3.0/24")
    assert code == 0
    me = pwd.getpwuid(os.getuid()).pw_name
    assert f"operator {me}: unban 127.3.3.0/24" in err
    with s.db() as c:
        rows = c.execute("SELECT who, action, target, at FROM audit ORDER BY id").fetchall()
    assert [r[:3] for r in rows] == [(me, "ban", "127.3.3.0/24"), (me, "unban", "127.3.3.0/24")]
    assert all(abs(r[3] - time.time()) < 60 for r in rows)


def status_of(server, path, html=False):
    headers = {"Accept": "text/html"} if html else {}
    status, _, body = server.request("GET", path, headers=headers)
    return status, body


def test_a_takedown_answers_every_path_on_every_process_and_blocks_the_bytes(make_server):
    a = make_server(env=UNLIMITED).start()
    b = make_server(env={**UNLIMITED, "VORLANE_DB": a.db_path}).start()
    paste = a.create(content="forbidden bytes", title="bad title", custom_slug="badslug")
    status, _, body = a.request("POST", "/api/pastes/can",
                                b"--b\r\nContent-Disposition: form-data; name=\"file\"; "
                                b"filename=\"a.txt\"\r\n\r\nplanted file\r\n--b--\r\n",
                                {"Content-Type": "multipart/form-data; boundary=b"})
    assert status == 201, body
    can = json.loads(body)["id"]
    item = a.json("GET", f"/api/cans/{can}")[2]["items"][0]["id"]
    paths = [f"/api/pastes/{paste['id']}", f"/raw/{paste['id']}", f"/{paste['id']}", "/badslug",
             f"/api/cans/{can}", f"/can/{can}", f"/api/cans/{can}/items/{item}"]
    # Read first on both processes, so that every cache holds the rows.
    for s in (a, b):
        for p in paths:
            assert status_of(s, p)[0] == 200, p

    code, out, err = cli(a, "takedown", paste["id"], "--reason", "Removed after a court order.",
                         "--legal")
    assert code == 0, err
    assert cli(a, "takedown", can, "--reason=Malware.")[0] == 0
    want = {p: (451 if "can" not in p else 410) for p in paths}
    for s in (a, b):
        assert until(lambda: all(status_of(s, p)[0] == want[p] for p in paths), 2.0), \
            {p: status_of(s, p)[0] for p in paths}
    status, body = status_of(b, f"/{paste['id']}", html=True)
    assert status == 451 and b"Removed after a court order." in body and b"<html" in body
    assert b"forbidden" not in body
    with a.db() as c:
        row = c.execute("SELECT content, title, password_hash FROM pastes WHERE id = ?",
                        (paste["id"],)).fetchone()
    assert [v or "" for v in row] == ["", "", ""]

    # The same bytes are refused at create, naming the block and not the content.
    status, _, refused = b.json("POST", "/api/pastes", {"content": "forbidden bytes"})
    assert status == 403 and "sha256:" in refused["error"] and "forbidden" not in refused["error"]
    assert b.json("POST", "/api/pastes", {"content": "other bytes"})[0] == 201
    digest = re.search(r"sha256:[0-9a-f]{64}", out).group(0)
    assert digest in refused["error"]
    assert cli(a, "unblock-hash", digest)[0] == 0
    assert until(lambda: b.json("POST", "/api/pastes", {"content": "forbidden bytes"})[0] == 201)
    assert cli(a, "unblock-hash", digest)[0] == 1
    assert cli(a, "takedown", "nosuch", "--reason", "x")[0] == 1
    with a.db() as c:
        actions = [r[0] for r in c.execute("SELECT action FROM audit ORDER BY id").fetchall()]
    assert actions == ["takedown-legal", "takedown", "unblock-hash"]


def test_reports_are_kept_with_the_reporters_network_and_listed_newest_first(make_server):
    s = make_server(env=UNLIMITED).start()
    paste = s.create(content="spam spam")
    other = s.create(content="fine")
    status, body = s.request("POST", "/api/pastes/can",
                             b"--b\r\nContent-Disposition: form-data; name=\"file\"; "
                             b"filename=\"a.txt\"\r\n\r\none\r\n--b--\r\n",
                             {"Content-Type": "multipart/form-data; boundary=b"})[::2]
    can = json.loads(body)["id"]
    report = lambda path, body, source="127.4.4.4": s.json("POST", path, body, source=source)
    assert report(f"/api/pastes/{paste['id']}/report",
                  {"reason": "spam", "text": "bot\x1b[2J"})[0] == 202
    assert report(f"/api/pastes/{paste['id']}/report", {"reason": "phishing"}, "127.4.5.5")[0] == 202
    assert report(f"/api/pastes/{other['id']}/report", {"reason": "other"})[0] == 202
    assert report(f"/api/cans/{can}/report", {"reason": "malware"})[0] == 202
    # Refused: a reason off the list, a text too long, no such paste, not JSON.
    for path, body, want in [
        (f"/api/pastes/{paste['id']}/report", {"reason": "boring"}, 400),
        (f"/api/pastes/{paste['id']}/report", {"reason": "spam", "text": "x" * 2001}, 400),
        ("/api/pastes/nosuch/report", {"reason": "spam"}, 404),
        (f"/api/cans/{paste['id']}/report", {"reason": "spam"}, 404),
        (f"/api/pastes/{paste['id']}/report", "not json", 400),
    ]:
        assert report(path, body, "127.4.6.6")[0] == want, (path, body)

    code, out, err = cli(s, "reports")
    assert code == 0, err
    lines = out.splitlines()[1:]
    assert [l.split()[2] for l in lines] == [can, other["id"], paste["id"], paste["id"]]
    assert lines[2].split()[3] == "2" and lines[1].split()[3] == "1"
    assert "\x1b" not in out and "127.4" not in out
    with s.db() as c:
        networks = [r[0] for r in c.execute("SELECT network FROM reports ORDER BY id")]
    assert networks[0] == networks[2] != networks[1] and re.fullmatch(r"[0-9a-f]{64}", networks[0])


def test_reports_are_limited_per_client_address(make_server):
    s = make_server(env=UNLIMITED).start()
    paste = s.create(content="x")
    path = f"/api/pastes/{paste['id']}/report"
    got = [s.json("POST", path, {"reason": "spam"}, source="127.4.7.1")[:2] for _ in range(11)]
    assert [g[0] for g in got] == [202] * 10 + [429]
    assert got[-1][1]["Retry-After"] == "600"
    assert s.json("POST", path, {"reason": "spam"}, source="127.4.7.2")[0] == 202
