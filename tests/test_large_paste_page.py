"""The page of a paste too large to show whole: its first lines, a notice, and the whole text."""

import re

from conftest import header_values


def test_the_page_cuts_at_the_configured_bounds_and_links_the_whole_text(make_server):
    server = make_server(env={"VORLANE_PAGE_FULL_MAX_BYTES": "16000",
                              "VORLANE_PAGE_FULL_MAX_LINES": "400"}).start()
    lines = [f"line {i:04d} " + "x" * 20 for i in range(1, 1001)]  # 31 bytes with "\n"
    # Whole within both bounds; else the whole lines within a quarter of each.
    cases = [
        ("\n".join(lines[:400]), None),  # at the line bound
        ("\n".join(lines[:401]), 100),  # one line over
        ("\n".join(lines[:390]) + "y" * 1000, None),  # within both
        ("\n".join(lines), 100),  # over both
        ("\n".join(l + "z" * 30 for l in lines), 65),  # long lines: the byte bound decides
    ]
    for content, shown in cases:
        p = server.create(content=content)
        status, _, body = server.request("GET", "/" + p["id"])
        page = body.decode()
        assert status == 200
        total = content.count("\n") + 1
        if shown is None:
            assert 'id="cut-notice"' not in page
            continue
        assert f"first {shown} of {total:,} lines" in page, re.findall("first .* lines", page)
        assert f'href="/raw/{p["id"]}"' in page and f'href="/raw/{p["id"]}?download=1"' in page
        value = re.search(r'id="raw-content" value="([^"]*)"', page).group(1)
        assert value == "\n".join(content.split("\n")[:shown])
    status, headers, body = server.request("GET", f"/raw/{p['id']}?download=1")
    assert (status, body.decode()) == (200, content)
    assert header_values(headers, "Content-Disposition") == [
        f'attachment; filename="{p["id"]}.txt"; filename*=UTF-8\'\'{p["id"]}.txt']
    status, headers, _ = server.request("GET", f"/raw/{p['id']}")
    assert header_values(headers, "Content-Disposition") == []
