"""Uploads to / from the command-line clients people use, through the real binary: what each is
answered, that the delete line it prints works, the one-line refusals, and the base URL setting."""

import json
import os
import shlex
import subprocess

import pytest
import requests

from conftest import Server, fresh_source, header_values
from test_startup import messages, run_to_exit

TIMEOUT = 30


@pytest.fixture(scope="module")
def small():
    """A server with small limits, so that "too large" needs no big files."""
    s = Server(env={"VORLANE_MAX_TEXT": "1000", "VORLANE_MAX_ITEM": "2000"}).start()
    yield s
    s.stop()


def run(argv, stdin=None):
    p = subprocess.run(argv, input=stdin, capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr


def curl(server, *args, stdin=None, path="/"):
    """curl from a fresh loopback address: (status, headers as pairs, body text)."""
    argv = ["curl", "-sS", "-i", "--max-time", "20", "--interface", fresh_source(), *args,
            f"http://127.0.0.1:{server.port}{path}"]
    code, out, err = run(argv, stdin)
    assert code == 0, err
    return parse_reply(out)


def parse_reply(out):
    """Splits curl -i / wget -S output; a 100 Continue head is skipped."""
    text = out.decode()
    while True:
        head, _, body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        status = int(lines[0].split()[1])
        if status != 100:
            break
        text = body
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return status, headers, body


def one(headers, name):
    values = header_values(headers, name)
    assert len(values) == 1, (name, headers)
    return values[0]


def check_paste_answer(server, status, headers, body, content):
    """The URL line, the delete line, X-Deletion-Token and Location, and that the delete line
    really deletes the paste."""
    base = f"http://127.0.0.1:{server.port}"
    assert status == 201, body
    lines = body.splitlines()
    assert len(lines) == 2, body
    url = lines[0]
    assert url.startswith(base + "/")
    pid = url[len(base) + 1:]
    token = one(headers, "X-Deletion-Token")
    assert one(headers, "Location") == url
    # The token travels in a header, out of the request line that proxies log.
    assert lines[1] == (f"delete: curl -X DELETE -H 'X-Deletion-Token: {token}' "
                        f"'{base}/api/pastes/{pid}/redeem'")
    st, _, raw = server.request("GET", f"/raw/{pid}")
    assert (st, raw) == (200, content)

    command = shlex.split(lines[1][len("delete: "):])
    code, out, err = run(command + ["-sS"])
    assert code == 0, err
    assert json.loads(out) == {"status": "deleted"}
    assert server.request("GET", f"/raw/{pid}")[0] == 404


def test_curl_data_binary_from_stdin(server):
    status, headers, body = curl(server, "--data-binary", "@-", stdin=b"hello\nworld\n")
    assert one(headers, "Content-Type") == "text/plain; charset=utf-8"
    check_paste_answer(server, status, headers, body, b"hello\nworld\n")


def test_curl_form_file_with_options_in_query_and_headers(server, tmp_path):
    f = tmp_path / "notes.py"
    f.write_bytes(b"print('hi')\n")
    status, headers, body = curl(server, "-F", f"file=@{f}", "-H", "X-Title: mine",
                                 path="/?lang=python&expires=7d")
    pid = body.splitlines()[0].rsplit("/", 1)[1]
    _, _, got = server.json("GET", f"/api/pastes/{pid}")
    assert (got["title"], got["language"]) == ("mine", "python")
    check_paste_answer(server, status, headers, body, b"print('hi')\n")


def test_curl_two_files_make_a_can(server, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"first")
    (tmp_path / "b.txt").write_bytes(b"second")
    status, headers, body = curl(server, "-F", f"file=@{tmp_path / 'a.txt'}", "-F",
                                 f"file=@{tmp_path / 'b.txt'}")
    assert status == 201, body
    origin = f"http://127.0.0.1:{server.port}"
    base = origin + "/can/"
    url, delete = body.splitlines()
    can_id = url[len(base):]
    token = one(headers, "X-Deletion-Token")
    assert url.startswith(base) and one(headers, "Location") == url
    assert delete == (f"delete: curl -X DELETE -H 'X-Deletion-Token: {token}' "
                      f"'{origin}/api/cans/{can_id}/redeem'")
    _, _, can = server.json("GET", f"/api/cans/{can_id}")
    assert sorted(i["title"] for i in can["items"]) == ["a.txt", "b.txt"]

    # The printed line deletes the can and its items.
    code, out, err = run(shlex.split(delete[len("delete: "):]) + ["-sS"])
    assert code == 0, err
    assert json.loads(out) == {"status": "deleted"}
    assert server.json("GET", f"/api/cans/{can_id}")[0] == 404
    for item in can["items"]:
        assert server.request("GET", item["url"])[0] == 404


def test_curl_upload_file_with_T(server, tmp_path):
    # With a file name curl would append it to a URL ending in "/"; "-T -" reads stdin instead.
    status, headers, body = curl(server, "-T", "-", stdin=b"put me\n")
    check_paste_answer(server, status, headers, body, b"put me\n")


def test_wget_post_file(server, tmp_path):
    f = tmp_path / "w.txt"
    f.write_bytes(b"from wget\n")
    code, out, err = run(["wget", "-q", "-O", "-", "-S", "--bind-address", fresh_source(),
                          "--timeout", "20", "--tries", "1", f"--post-file={f}",
                          f"http://127.0.0.1:{server.port}/"])
    assert code == 0, err
    # -S prints the answer's head to stderr, indented.
    head = [l.strip() for l in err.decode().splitlines() if l.startswith("  ")]
    headers = [tuple(l.split(": ", 1)) for l in head[1:]]
    assert head[0] == "HTTP/1.1 201 Created"
    check_paste_answer(server, 201, headers, out.decode(), b"from wget\n")


def httpie(server, *args, stdin=None):
    """httpie's answer: (status, headers as pairs, body text)."""
    code, out, err = run(["http", "--timeout", "20", "--print=hb", *args[:-1],
                          f"127.0.0.1:{server.port}/", *args[-1:]], stdin)
    assert code == 0, err
    head, _, body = out.decode().replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    return int(lines[0].split()[1]), [tuple(l.split(": ", 1)) for l in lines[1:]], body


def test_httpie_form_and_stdin(server, tmp_path):
    f = tmp_path / "h.txt"
    f.write_bytes(b"from httpie\n")
    status, headers, body = httpie(server, "--ignore-stdin", "-f", "POST", f"file@{f}")
    check_paste_answer(server, status, headers, body, b"from httpie\n")
    # From stdin httpie asks for JSON unless told otherwise.
    status, headers, body = httpie(server, "POST", "Accept:text/plain", stdin=b"piped\n")
    check_paste_answer(server, status, headers, body, b"piped\n")
    status, headers, body = httpie(server, "POST", "lang==go", stdin=b"as json")
    assert status == 201 and json.loads(body)["url"] == "/" + json.loads(body)["id"]


def test_python_requests_raw_and_json(server):
    url = f"http://127.0.0.1:{server.port}/"
    r = requests.post(url, data=b"from requests\n", params={"unlisted": "1"}, timeout=TIMEOUT)
    check_paste_answer(server, r.status_code, list(r.headers.items()), r.text,
                       b"from requests\n")

    r = requests.put(url, data=b"as json", headers={"Accept": "application/json"},
                     timeout=TIMEOUT)
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "application/json"
    body = r.json()
    assert sorted(body) == ["api_url", "created_at", "deletion_token", "expires_at", "id",
                            "rate_limit", "raw_url", "url"]
    assert body["url"] == "/" + body["id"]
    assert r.headers["X-Deletion-Token"] == body["deletion_token"]
    assert r.headers["Location"] == url + body["id"]


def test_refusals_are_one_helpful_line(small, tmp_path):
    base = f"http://127.0.0.1:{small.port}"
    big = tmp_path / "big"
    big.write_bytes(b"x" * 1001)
    cases = [
        (["--data-binary", "@-"], b"", "/", 400,
         f"content is required; try: echo hi | curl --data-binary @- {base}/"),
        (["--data-binary", f"@{big}"], None, "/", 413,
         "content exceeds max 1000 bytes; try: a smaller file, or several as a can: "
         f"curl -F file=@a -F file=@b {base}/"),
        (["-F", f"file=@{big}"], None, "/", 413, "content exceeds max 1000 bytes; try: a smaller "
         f"file, or several as a can: curl -F file=@a -F file=@b {base}/"),
        (["--data-binary", "x"], None, "/?expires=tomorrow", 400,
         'invalid expires: time: invalid duration "tomorrow"; try: ?expires=10m, 1h30m or 7d '
         "(or the header X-Expires: 7d)"),
        (["--data-binary", "x", "-H", "X-Burn: perhaps"], None, "/", 400,
         'invalid burn: "perhaps"; try: ?burn=1 or ?burn=0 (or the header X-Burn: 1)'),
    ]
    for args, stdin, path, want_status, want_line in cases:
        status, headers, body = curl(small, *args, stdin=stdin, path=path)
        assert (status, body) == (want_status, want_line + "\n"), args
        assert one(headers, "Content-Type") == "text/plain; charset=utf-8"


def test_rate_limited_upload_says_when_to_retry(small):
    source = fresh_source()
    argv = ["curl", "-sS", "-i", "--max-time", "20", "--interface", source, "--data-binary", "x",
            f"http://127.0.0.1:{small.port}/"]
    for _ in range(20):  # bounded: the bucket holds 5
        status, headers, body = parse_reply(run(argv)[1])
        if status == 429:
            break
        assert status == 201, body
    assert status == 429
    assert body == "rate limit exceeded; try again in 1 second\n"
    assert one(headers, "Retry-After") == "1"
    assert one(headers, "X-Ratelimit-Limit") == "1"


def test_json_creates_carry_location_and_keep_relative_fields(make_server):
    s = make_server(env={"VORLANE_BASE_URL": "https://paste.example.org/"}).start()
    status, headers, body = s.json("POST", "/api/pastes", {"content": "x"})
    assert status == 201
    assert headers["Location"] == "https://paste.example.org/" + body["id"]
    assert body["url"] == "/" + body["id"]
    form = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nA\r\n"
            b"--B--\r\n")
    status, headers, body = s.json("POST", "/api/pastes/can", form,
                                   headers={"Content-Type": "multipart/form-data; boundary=B"})
    assert status == 201
    assert headers["Location"] == "https://paste.example.org/can/" + body["id"]
    assert body["url"] == "/can/" + body["id"]


def test_forwarded_headers_are_believed_from_trusted_proxies_only(make_server):
    s = make_server(env={"VORLANE_TRUSTED_PROXIES": "127.0.0.10"}).start()
    fwd = {"Host": "internal:1", "X-Forwarded-Proto": "https", "X-Forwarded-Host": "p.example"}
    _, headers, body = s.json("POST", "/api/pastes", {"content": "x"}, headers=fwd,
                              source="127.0.0.10")
    assert headers["Location"] == "https://p.example/" + body["id"]
    _, headers, body = s.json("POST", "/api/pastes", {"content": "x"}, headers=fwd)
    assert headers["Location"] == "http://internal:1/" + body["id"]
    # A Host that is no host falls back to the listen address.
    _, headers, body = s.json("POST", "/api/pastes", {"content": "x"},
                              headers={"Host": "bad host/"})
    assert headers["Location"] == f"http://127.0.0.1:{s.port}/" + body["id"]


@pytest.mark.parametrize("value", ["paste.example.org", "ftp://x.example", "https://x.example/?a",
                                   "https://x.example/#f", "https://"])
def test_bad_base_url_fails_the_start(tmp_path, value):
    code, lines = run_to_exit({"VORLANE_BASE_URL": value, "VORLANE_ADDR": "127.0.0.1:0",
                               "VORLANE_DB": str(tmp_path / "x.db")}, tmp_path)
    assert code == 1
    msgs = messages(lines)
    assert len(msgs) == 1 and msgs[0].startswith("VORLANE_BASE_URL: "), msgs
