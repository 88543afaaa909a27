#!/usr/bin/python3
"""Sends the same requests to two builds of the server and prints where their answers differ.

    tools/compare_answers.py OLD_BINARY NEW_BINARY [--show N]

Both servers run side by side on loopback, each on a fresh SQLite file, with the same settings.
Every step of the script below goes to the old server and then to the new one, so the two see
the same second; a step that creates something records the id and deletion token each server
answered, and later steps name them by its key ("{id:plain}", "{token:plain}"), so generated names
never count as a difference. Before answers are compared, what may rightly differ between two
runs is replaced by a placeholder: Date, request ids, the ids and tokens of the two runs, times
of the current second, ETags (they hash ids and times) and the version.

What it prints: a line per step ("same" or "DIFFERS"), then for each differing step the status
line, the fields and the first bytes of the body that differ. Exit status 0 when all steps agree,
1 otherwise: a change of answers is for a person to read, not a failure by itself.
"""

import argparse
import difflib
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import conftest  # noqa: E402  (the suite's Server class)

SETTINGS = {}
BOUNDARY = "cmpboundary"


def multipart(files):
    parts = []
    for name, (filename, ctype, data) in files.items():
        parts.append(f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                     f"filename=\"{filename}\"\r\nContent-Type: {ctype}\r\n\r\n".encode() + data +
                     b"\r\n")
    return b"".join(parts) + f"--{BOUNDARY}--\r\n".encode()


def form(fields):
    body = "&".join(f"{k}={v}" for k, v in fields.items())
    return body, {"Content-Type": "application/x-www-form-urlencoded"}


JSON = {"Content-Type": "application/json"}
HTML = {"Accept": "text/html"}

# (name[:key], method, path, body, headers). A step with a key records the id and token its
# creation answered under that key; later paths, bodies and fields name them as {id:key} and
# {token:key}.
STEPS = [
    ("root redirect", "GET", "/", None, {}),
    ("new page", "GET", "/new", None, {}),
    ("history page", "GET", "/history", None, {}),
    ("settings page", "GET", "/settings", None, {}),
    ("stylesheet", "GET", "/static/app.css", None, {}),
    ("favicon", "GET", "/favicon.ico", None, {}),
    ("health", "GET", "/api/health", None, {}),
    ("create plain:plain", "POST", "/api/pastes", {"content": "hello\nworld\n"}, JSON),
    ("create full:full", "POST", "/api/pastes",
     {"content": "package main\n\nfunc main() {}\n", "title": "t <b>", "language": "go",
      "expires_in": "1h"}, JSON),
    ("create protected:prot", "POST", "/api/pastes", {"content": "secret", "password": "pw123456"},
     JSON),
    ("create burn:burn", "POST", "/api/pastes", {"content": "burn me", "burn_after_read": True}, JSON),
    ("create unlisted:unl", "POST", "/api/pastes", {"content": "quiet", "visibility": "unlisted"},
     JSON),
    ("create slug:slug", "POST", "/api/pastes", {"content": "slugged", "custom_slug": "my-cmp-slug"},
     JSON),
    ("create 7d:week", "POST", "/api/pastes", {"content": "week", "expires_in": "7d"}, JSON),
    ("create unknown language", "POST", "/api/pastes",
     {"content": "x", "language": "no-such-language"}, JSON),
    ("create empty", "POST", "/api/pastes", {"content": ""}, JSON),
    ("create bad json", "POST", "/api/pastes", "{not json", JSON),
    ("read json", "GET", "/api/pastes/{id:plain}", None, {}),
    ("read json full", "GET", "/api/pastes/{id:full}", None, {}),
    ("read raw", "GET", "/raw/{id:full}", None, {}),
    ("read page", "GET", "/{id:full}", None, {}),
    ("read slug page", "GET", "/my-cmp-slug", None, {}),
    ("head page", "HEAD", "/{id:full}", None, {}),
    ("head raw", "HEAD", "/raw/{id:full}", None, {}),
    ("head health", "HEAD", "/api/health", None, {}),
    ("protected json", "GET", "/api/pastes/{id:prot}", None, {}),
    ("protected json right", "GET", "/api/pastes/{id:prot}", None, {"X-Paste-Password": "pw123456"}),
    ("protected raw", "GET", "/raw/{id:prot}", None, {}),
    ("protected raw header", "GET", "/raw/{id:prot}", None, {"X-Paste-Password": "pw123456"}),
    ("protected page", "GET", "/{id:prot}", None, {}),
    ("unlock page", "GET", "/unlock/{id:prot}", None, {}),
    ("burn page", "GET", "/{id:burn}", None, {}),
    ("burn raw", "GET", "/raw/{id:burn}", None, {}),
    ("burn json", "GET", "/api/pastes/{id:burn}", None, {}),
    ("burn json again", "GET", "/api/pastes/{id:burn}", None, {}),
    ("listing", "GET", "/api/public", None, {}),
    ("listing limit", "GET", "/api/public?limit=2&offset=1", None, {}),
    ("guess", "POST", "/api/guess-language", {"content": "#!/bin/sh\necho hi\n"}, JSON),
    ("terminal upload:term", "POST", "/", "from a terminal\n", {"Content-Type": "text/plain"}),
    ("terminal form", "POST", "/?lang=python", *form({"content": "print(1)"})),
    ("terminal put", "PUT", "/", "put body\n", {}),
    ("can create:can", "POST", "/api/pastes/can",
     multipart({"a": ("a.txt", "text/plain", b"first\n"), "b": ("b.py", "text/x-python",
                                                               b"print(2)\n")}),
     {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}),
    ("can json:can", "GET", "/api/cans/{id:can}", None, {}),
    ("can item", "GET", "/api/cans/{id:can}/items/{id:can.1}", None, {}),
    ("can item head", "HEAD", "/api/cans/{id:can}/items/{id:can.0}", None, {}),
    ("can page", "GET", "/can/{id:can}", None, {}),
    ("unknown api path", "GET", "/api/nothing", None, {}),
    ("unknown page", "GET", "/nothing-here-at-all", None, HTML),
    ("missing paste json", "GET", "/api/pastes/zzzzzz", None, {}),
    ("missing paste page", "GET", "/zzzzzz", None, HTML),
    ("wrong method", "PATCH", "/api/pastes/{id:plain}", None, {}),
    ("options", "OPTIONS", "/api/pastes/{id:plain}", None, {}),
    ("delete wrong token", "DELETE", "/api/pastes/{id:plain}?token=wrong", None, {}),
    ("delete header token", "DELETE", "/api/pastes/{id:plain}", None, {"X-Deletion-Token": "{token:plain}"}),
    ("delete query token", "DELETE", "/api/pastes/{id:full}?token={token:full}", None, {}),
    ("redeem", "DELETE", "/api/pastes/{id:unl}/redeem?token={token:unl}", None, {}),
    ("read deleted", "GET", "/api/pastes/{id:full}", None, {}),
    ("listing after", "GET", "/api/public", None, {}),
]

LINK = re.compile(rb"/([A-Za-z0-9_-]{4,64})(?:\r?\n|$)")


class Run:
    """One server and the names it gave, by the key of the step that made each."""

    def __init__(self, binary, workdir):
        os.makedirs(workdir)
        conftest.BIN = binary
        self.server = conftest.Server(env=dict(SETTINGS), workdir=workdir).start()
        self.ids, self.tokens = {}, {}

    def fill(self, text):
        for key, ident in self.ids.items():
            text = text.replace("{id:%s}" % key, ident)
            text = text.replace("{token:%s}" % key, self.tokens.get(key) or "")
        return text

    def send(self, key, method, path, body, headers):
        if isinstance(body, dict):
            body = json.dumps(body)
        if isinstance(body, str):
            body = self.fill(body).encode()
        headers = {k: self.fill(v) for k, v in headers.items()}
        # Each request from a fresh loopback address, so no per-client limit decides a step.
        status, hdrs, data = self.server.request(method, self.fill(path), body, headers)
        if key:
            self.record(key, status, hdrs, data)
        return status, hdrs, data

    def record(self, key, status, hdrs, data):
        """Keeps the id and deletion token a creation answered: from its JSON, or from the link
        and the token a terminal upload prints."""
        if status not in (200, 201):
            return
        ctype = dict((k.lower(), v) for k, v in hdrs).get("content-type", "")
        if ctype.startswith("application/json"):
            try:
                j = json.loads(data)
            except ValueError:
                return
            if isinstance(j, dict) and isinstance(j.get("id"), str):
                self.ids[key] = j["id"]
                self.tokens[key] = j.get("deletion_token")
                items = j.get("items")
                for n, item in enumerate(items if isinstance(items, list) else []):
                    if isinstance(item, dict) and isinstance(item.get("id"), str):
                        self.ids[f"{key}.{n}"] = item["id"]
        else:
            m = LINK.search(data.split(b"\n", 1)[0] + b"\n")
            if m:
                self.ids[key] = m.group(1).decode()
                tok = dict((k.lower(), v) for k, v in hdrs).get("x-deletion-token")
                if tok is None:
                    found = re.search(rb"[Tt]oken[=: ]+([A-Za-z0-9_-]{16,})", data)
                    tok = found.group(1).decode() if found else None
                self.tokens[key] = tok

    def stop(self):
        self.server.stop()


def normalise(run, status, hdrs, data):
    """The answer as lines, with what two runs may rightly differ in replaced."""
    head = [f"status {status}"]
    for k, v in hdrs:
        low = k.lower()
        if low == "date":
            v = "<date>"
        elif low in ("etag", "x-request-id", "last-modified"):
            v = "<" + low + ">"
        head.append(f"{low}: {v}")
    text = data.decode("utf-8", "replace")
    origin = f"127.0.0.1:{run.server.port}"
    text = text.replace(origin, "<origin>")
    head = [line.replace(origin, "<origin>") for line in head]
    for key, ident in sorted(run.ids.items(), key=lambda p: -len(p[1])):
        text = text.replace(ident, "{id:%s}" % key)
        head = [line.replace(ident, "{id:%s}" % key) for line in head]
    for key, tok in run.tokens.items():
        if tok:
            text = text.replace(tok, "{token:%s}" % key)
            head = [line.replace(tok, "{token:%s}" % key) for line in head]
    now = str(int(time.time()))
    text = re.sub(r"\b%s\d{5}\b" % now[:5], "<time>", text)
    # The two runs may straddle a second, which ages and the listing's order show.
    text = re.sub(r"\b\d+s ago\b", "<n>s ago", text)
    try:
        j = json.loads(text)
        if isinstance(j, dict) and isinstance(j.get("items"), list) and "total" in j:
            j["items"].sort(key=lambda i: json.dumps(i, sort_keys=True))
            text = json.dumps(j, sort_keys=True)
    except ValueError:
        pass
    text = re.sub(r"sha256-[A-Za-z0-9+/=]{44}", "sha256-<hash>", text)
    text = re.sub(r"\"version\":\"[^\"]*\"", "\"version\":\"<v>\"", text)
    return head, text.splitlines()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--show", type=int, default=12, help="differing lines shown per step")
    args = ap.parse_args()
    import tempfile
    base = tempfile.mkdtemp(prefix="vorlane-compare-")
    old = Run(os.path.abspath(args.old), os.path.join(base, "old"))
    new = Run(os.path.abspath(args.new), os.path.join(base, "new"))
    differing = []
    try:
        for name, method, path, body, headers in STEPS:
            # A step without a key of its own keeps what it made under its name.
            name, _, key = name.partition(":")
            key = key or name.replace(" ", "-")
            a = normalise(old, *old.send(key, method, path, body, headers))
            b = normalise(new, *new.send(key, method, path, body, headers))
            same = a == b
            print(f"{'same   ' if same else 'DIFFERS'}  {method:7} {name}")
            if not same:
                differing.append((name, method, path, a, b))
    finally:
        old.stop()
        new.stop()
    for name, method, path, a, b in differing:
        print(f"\n== {method} {path} ({name})")
        diff = list(difflib.unified_diff(a[0] + ["--"] + a[1], b[0] + ["--"] + b[1], "old", "new",
                                         lineterm="", n=0))
        for line in diff[2:2 + args.show]:
            print("  " + line[:200])
        if len(diff) > 2 + args.show:
            print(f"  ... {len(diff) - 2 - args.show} more lines")
    print(f"\n{len(STEPS) - len(differing)} of {len(STEPS)} steps answered alike")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
