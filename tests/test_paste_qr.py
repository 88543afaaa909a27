"""The paste page's QR code: drawn by the server, it decodes to the page's absolute link under the
configured base URL or the Host the reader named."""

import re
import subprocess

import pytest


def decoded(svg, tmp_path):
    """The text a QR decoder reads from `svg`, rendered to PNG at 8 pixels a module (librsvg2-bin
    and zbar-tools, which scripts/install-deps.sh installs)."""
    src, png = tmp_path / "qr.svg", tmp_path / "qr.png"
    src.write_text(svg)
    subprocess.run(["rsvg-convert", "-z", "2", "-o", str(png), str(src)], check=True, timeout=20)
    out = subprocess.run(["zbarimg", "--raw", "-q", str(png)], capture_output=True, text=True,
                         timeout=20)
    return out.stdout.strip()


def page_svg(server, pid, headers=None):
    status, _, body = server.request("GET", f"/{pid}", headers=headers)
    assert status == 200
    page = body.decode()
    m = re.search(r'<details class="qr-toggle".*?(<svg .*?</svg>)', page, re.S)
    return page, (m.group(1) if m else None)


@pytest.mark.parametrize("env,host,want", [
    ({}, "paste.example:8080", "http://paste.example:8080/{id}"),
    ({"VORLANE_BASE_URL": "https://p.example/sub"}, "elsewhere.example", "https://p.example/sub/{id}"),
])
def test_qr_code_decodes_to_the_pages_link(make_server, tmp_path, env, host, want):
    server = make_server(env=env).start()
    pid = server.create(content="hello\n")["id"]
    page, svg = page_svg(server, pid, {"Host": host})
    assert svg is not None
    link = want.format(id=pid)
    assert f'aria-label="QR code of the link {link}"' in svg
    assert f'<p class="qr-link">{link}</p>' in page
    assert decoded(svg, tmp_path) == link


def test_a_host_unfit_for_links_gives_way_to_the_listen_address(server):
    pid = server.create(content="hello\n")["id"]
    page, svg = page_svg(server, pid, {"Host": "bad host\"><x"})
    assert "bad host" not in page
    assert f'aria-label="QR code of the link http://127.0.0.1:{server.port}/{pid}"' in svg
    assert f'href="/raw/{pid}?download=1"' in page
