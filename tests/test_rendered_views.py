"""The rendered views of Markdown and ANSI-coloured pastes through the binary: the rendered form by
default, the source on ?view=source, the toggle between them, hostile Markdown and escape codes
kept inert, and /raw unchanged."""

import re

import pytest

HOSTILE_MD = (
    "# Title\n\n"
    "<script>alert(1)</script>\n\n"
    "<img src=x onerror=alert(1)>\n\n"
    "[js](javascript:alert(1)) [JS](JAVASCRIPT:alert(1)) [ent](&#106;avascript:alert(1)) "
    "[data](data:text/html,x) [ok](https://example.org/?a=1&b=2)\n\n"
    "![pic](data:image/png;base64,AAAA) ![logo](/static/app.css)\n\n"
    "| a | b |\n|:--|--:|\n| <b>1</b> | 2 |\n\n"
    "~~old~~ www.example.com\n"
)

ANSI = ("\x1b[1;31mERROR\x1b[0m disk \x1b[38;5;208mfull\x1b[0m <now>\n"
        "\x1b]0;window title\x07\x1b[2Kdone \x1b[38;2;0;255;0mok\x1b[0m\n"
        "broken \x1b[31 and \x1b[" + "1" * 200 + "m tail\n")


def page(server, pid, query=""):
    status, headers, body = server.request("GET", f"/{pid}{query}")
    assert status == 200
    return body.decode()


def codebody(html):
    """The page's code or document body, where the paste's own text lands."""
    m = re.search(r'id="codebody">(.*?)</(?:pre|div)>\s*</section>', html, re.S)
    assert m, html
    return m.group(1).removeprefix("\n")  # the line feed after <pre> is not the paste's


def test_markdown_rendered_by_default_source_on_asking(server):
    p = server.create(content=HOSTILE_MD, language="markdown")
    for query in ("", "?view=rendered"):
        html = page(server, p["id"], query)
        body = codebody(html)
        assert "<h2>Title</h2>" in body
        assert "&lt;script&gt;alert(1)&lt;/script&gt;" in body
        assert "&lt;img src=x onerror=alert(1)&gt;" in body
        assert '<a href="https://example.org/?a=1&amp;b=2" rel="noopener nofollow">ok</a>' in body
        assert '<a href="/static/app.css" rel="noopener nofollow">image: logo</a>' in body
        assert '<th class="md-left">a</th>' in body and '<td class="md-left">&lt;b&gt;1&lt;/b&gt;</td>' in body
        assert "<del>old</del>" in body and 'href="http://www.example.com"' in body
        # Nothing the author wrote becomes markup of its own.
        assert not re.search(r"<(script|img|iframe|style)\b", body, re.I)
        assert not re.search(r"\son\w+=", body.replace("onerror=alert", ""), re.I)
        assert "style=" not in body
        hrefs = re.findall(r'href="([^"]*)"', body)
        assert hrefs and all(re.match(r"(https?:|mailto:|/)", h) for h in hrefs), hrefs
        assert '<a href="?view=rendered" aria-current="page">rendered</a>' in html
        assert '<a href="?view=source">source</a>' in html
    source = page(server, p["id"], "?view=source")
    assert "<h2>" not in codebody(source)
    assert '<pre class="codebody" id="codebody">' in source
    assert '<a href="?view=source" aria-current="page">source</a>' in source
    # The raw text and the copied text are the stored bytes in either view.
    status, _, raw = server.request("GET", f"/raw/{p['id']}")
    assert (status, raw.decode()) == (200, HOSTILE_MD)


def test_ansi_colour_by_default_plain_text_on_asking(server):
    p = server.create(content=ANSI)
    colour = page(server, p["id"])
    body = codebody(colour)
    assert '<span class="a-f1 a-bold">ERROR</span> disk <span class="a-f208">full</span>' in body
    assert '<span class="a-f46">ok</span>' in body
    assert "\x1b" not in colour.split('id="raw-content"')[0]
    assert "window title" not in body
    assert '<a href="?view=rendered" aria-current="page">colour</a>' in colour
    assert body.count("\n") == ANSI.count("\n")
    plain = page(server, p["id"], "?view=source")
    pbody = codebody(plain)
    assert "ERROR disk full &lt;now&gt;\ndone ok\n" in pbody
    assert "<span" not in pbody and "\x1b" not in pbody
    assert '<a href="?view=source" aria-current="page">plain text</a>' in plain
    # Each view is kept on its own: asked again, each gives the same markup.
    assert codebody(page(server, p["id"])) == body
    assert codebody(page(server, p["id"], "?view=source")) == pbody
    status, _, raw = server.request("GET", f"/raw/{p['id']}")
    assert (status, raw.decode()) == (200, ANSI)


@pytest.mark.parametrize("content, language", [
    ("# heading\n", "go"),
    ("plain words\n", None),
    ("\x1b[31mred\x1b[0m\n", "python"),
])
def test_other_pastes_have_one_view(server, content, language):
    fields = {"content": content}
    if language:
        fields["language"] = language
    p = server.create(**fields)
    for query in ("", "?view=source", "?view=rendered"):
        assert 'id="view-toggle"' not in page(server, p["id"], query)


def test_markdown_over_the_renderers_bound_is_shown_as_source_with_a_note(make_server):
    # A page that shows 3 MB whole hands the renderer more than its 1 MiB bound.
    server = make_server(env={"VORLANE_PAGE_FULL_MAX_BYTES": "3000000",
                              "VORLANE_PAGE_FULL_MAX_LINES": "100000"}).start()
    content = "Some *text* with a [link](https://e.org/).\n\n" * 30000
    p = server.create(content=content, language="markdown")
    html = page(server, p["id"])
    assert "first" not in html.split('id="codebody"')[0], "shown whole"
    assert "too large to render" in html
    assert '<pre class="codebody" id="codebody">' in html
    assert '<a href="?view=source" aria-current="page">source</a>' in html
