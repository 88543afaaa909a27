"""The language a create stores when it leaves the choice to the service, through the real
binary: the file's name, else the guesser, on terminal uploads, forms, cans and "auto"; and the
paste page shown as another language with ?lang= and its menu."""

import json
import re

import pytest

from conftest import free_port
from test_cans import PNG, multipart
from test_health_metrics import samples, scrape

CPP = "#include <iostream>\nint main() { std::cout << 1; }\n"
RUST = "fn main() {\n    let mut x = 1;\n    x += 1;\n}\n"
GO = "package main\n\nfunc main() {\n\tprintln(1)\n}\n"
PY = "import os\n\ndef main():\n    print(os.getcwd())\n"


def stored(server, paste_id):
    with server.db() as db:
        return db.execute("SELECT language FROM pastes WHERE id = ?", (paste_id,)).fetchone()[0]


def terminal(server, body, query="", headers=None):
    status, hdrs, out = server.request("POST", "/" + query, body,
                                       {"Accept": "application/json", **(headers or {})})
    assert status == 201, out
    return json.loads(out)["id"]


def form_file(server, name, content, query=""):
    data = content if isinstance(content, bytes) else content.encode()
    body, headers = multipart(files=[("file", name, data)])
    return terminal(server, body, query, headers)


def json_create(server, **fields):
    return server.create(**fields)["id"]


@pytest.mark.parametrize("make, want", [
    # A form file: its name decides, whatever the content says.
    (lambda s: form_file(s, "main.cpp", CPP), "cpp"),
    (lambda s: form_file(s, "lib.rs", PY), "rust"),
    (lambda s: form_file(s, "Dockerfile", "FROM debian:12\nRUN true\n"), "dockerfile"),
    (lambda s: form_file(s, "README.md", "# Title\n\nSome words.\n"), "markdown"),
    (lambda s: form_file(s, "notes.txt", "Note: keep this\n"), "text"),
    # An extension nobody knows, or no name at all: the guesser.
    (lambda s: form_file(s, "script.zzz", PY), "python"),
    (lambda s: terminal(s, GO), "go"),
    (lambda s: terminal(s, "hello world\n"), "text"),
    # A raw body is named by its title, from the query or the header.
    (lambda s: terminal(s, RUST, "?title=main.rs"), "rust"),
    (lambda s: terminal(s, PY, headers={"X-Title": "a.cpp"}), "cpp"),
    # Bytes that are not text are not guessed, by name or by signature.
    (lambda s: form_file(s, "pic.png", PNG), None),
    (lambda s: terminal(s, PNG, "?lang=auto"), None),
    # Asked for: kept; "auto" opens the choice again.
    (lambda s: terminal(s, GO, "?lang=python"), "python"),
    (lambda s: form_file(s, "main.cpp", GO, "?lang=auto"), "cpp"),
    # The JSON create keeps "no language" unless it says "auto", which reads the title.
    (lambda s: json_create(s, content=GO), None),
    (lambda s: json_create(s, content=GO, language="auto"), "go"),
    (lambda s: json_create(s, content=GO, language="auto", title="main.rs"), "rust"),
    (lambda s: json_create(s, content=GO, title="main.rs"), None),
])
def test_uploads_store_the_chosen_language(server, make, want):
    assert stored(server, make(server)) == want


def test_can_items_get_their_own_languages(server):
    """Each file of a can by its own name or content, a text item by its title or content; a
    language asked for the can's files holds for all of them; a file that is not text gets none."""
    body, headers = multipart(
        fields=[("json_items", json.dumps([{"title": "x.py", "content": "a = 1"},
                                            {"content": GO}, {"content": GO, "language": "c"}]))],
        files=[("f", "a.cpp", CPP.encode()), ("f", "Dockerfile", b"FROM debian\n"),
               ("f", "noext", GO.encode()), ("f", "pic.png", PNG)])
    status, _, made = server.json("POST", "/api/pastes/can", body, headers)
    assert status == 201, made
    with server.db() as db:
        rows = db.execute("SELECT title, language FROM pastes WHERE can_id = ?",
                          (made["id"],)).fetchall()
    assert sorted(tuple(r) for r in rows) == sorted([
        ("x.py", "python"), ("", "go"), ("", "c"),
        ("a.cpp", "cpp"), ("Dockerfile", "dockerfile"), ("noext", "go"), ("pic.png", None)])

    # Several files through the terminal upload make a can too, "?lang=" naming all of theirs.
    body, headers = multipart(files=[("f", "a.cpp", CPP.encode()), ("f", "b.txt", GO.encode())])
    for query, want in [("", {"a.cpp": "cpp", "b.txt": "text"}),
                        ("?lang=go", {"a.cpp": "go", "b.txt": "go"})]:
        status, _, out = server.request("POST", "/" + query, body,
                                        {**headers, "Accept": "application/json"})
        assert status == 201, out
        with server.db() as db:
            rows = db.execute("SELECT title, language FROM pastes WHERE can_id = ?",
                              (json.loads(out)["id"],)).fetchall()
        assert dict(tuple(r) for r in rows) == want, query


def page(server, path, method="GET"):
    status, headers, body = server.request(method, path)
    return status, dict(headers), body.decode()


def selected(html):
    return re.findall(r'<option value="([^"]+)" selected>', html)


def test_lang_query_shows_the_page_in_that_language(server):
    pid = json_create(server, content="def f():\n    return 1\n", language="text")
    status, _, plain = page(server, f"/{pid}")
    assert status == 200 and "tok-" not in plain
    assert selected(plain) == ["text"]
    # Every registry key, in the menu's one form, which asks again by GET.
    options = re.findall(r'<option value="([^"]+)"', plain)
    assert options[:3] == ["go", "python", "javascript"] and options[-1] == "text"
    assert '<form class="lang-menu qr-panel" id="lang-menu" method="get">' in plain

    for asked in ("python", "PY", " py "):
        status, headers, shown = page(server, f"/{pid}?lang={asked.replace(' ', '+')}")
        assert status == 200, asked
        assert '<span class="tok-kw">def</span>' in shown, asked
        assert selected(shown) == ["python"]
        assert ">python</span>" in shown  # the facts panel names what is shown
    # HEAD answers as GET does, without a body; the raw text never changes.
    status, headers, body = server.request("HEAD", f"/{pid}?lang=python")
    assert (status, body) == (200, b"")
    assert server.request("GET", f"/raw/{pid}?lang=python")[2] == b"def f():\n    return 1\n"
    assert stored(server, pid) == "text"

    # A name the registry does not know is refused, naming the known keys.
    status, headers, body = page(server, f"/{pid}?lang=cobol")
    assert status == 400
    assert body.startswith('unknown language "cobol"; known: go, python, ')
    # Empty is the stored language.
    assert selected(page(server, f"/{pid}?lang=")[2]) == ["text"]


def test_lang_query_keeps_the_view_and_the_view_links_keep_it(server):
    """A Markdown view of a text paste asked for by ?lang=: the rendered form, links to the
    source that keep the language, and the menu that keeps the source view."""
    pid = json_create(server, content="# Title\n\nwords\n", language="text")
    _, _, shown = page(server, f"/{pid}?lang=markdown")
    assert "<h2>Title</h2>" in shown
    assert 'href="?view=source&amp;lang=markdown"' in shown
    _, _, source = page(server, f"/{pid}?lang=markdown&view=source")
    assert '<input type="hidden" name="view" value="source">' in source
    assert "<h2>" not in source


def test_each_language_of_a_page_is_cached_like_the_default_view(make_server):
    mport = free_port()
    s = make_server(env={"VORLANE_METRICS_ADDR": f"127.0.0.1:{mport}"}).start()
    pid = json_create(s, content="def f():\n    return 1\n")

    def counts():
        got = samples(scrape(mport)[2])
        return (got[("vorlane_markup_cache_hits_total", ())],
                got[("vorlane_markup_cache_misses_total", ())])

    before = counts()
    views = [f"/{pid}", f"/{pid}?lang=python", f"/{pid}?lang=go"]
    first = [page(s, v)[2] for v in views]
    hits, misses = counts()
    assert misses - before[1] == 3
    again = [page(s, v)[2] for v in views]
    assert counts() == (hits + 3, misses)  # each a hit, none made again
    assert [selected(p) for p in again] == [["text"], ["python"], ["go"]]
    # The kept entries are their own: each view shows the markup of its language.
    assert ('<span class="tok-kw">def</span>' in first[1]
            and '<span class="tok-kw">def</span>' not in first[0])
