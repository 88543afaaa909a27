"""Uploads that are not UTF-8 text, through the real binary: what is stored (type, language,
size), what the page shows (a preview, a file card, decoded text with a note), that raw gives the
bytes back exactly, and the byte sizes listings show."""

import gzip
import io
import json
import os
import re
import struct
import tarfile
import urllib.parse
import zlib

import pytest

from conftest import header_values


def png_1x1():
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def tar_gz():
    """About 8 KB: incompressible contents, so its size is far from anything text would give."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        data = os.urandom(8000)
        info = tarfile.TarInfo("noise.bin")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue())


PDF = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"
UTF16 = "h\u00e9llo, w\u00f6rld\nline two\n".encode("utf-16")  # with its byte order mark (LE here)
CP1252 = "na\u00efve \u201cquoted\u201d costs 10 \u20ac\n".encode("cp1252")
INVALID = b"caf\xc3 \xff\xfe\x00\x81 broken"
PLAIN = "caf\u00e9 au lait\n".encode()

# (name, bytes, stored type, stored language, listed size, what the page shows, what it must not)
UPLOADS = [
    ("png", png_1x1(), "image/png", None, None, r'<img class="file-preview" id="file-preview" src="/raw/{id}"', "codebody"),
    ("tar.gz", tar_gz(), "application/gzip", None, None, r'id="file-type">application/gzip<', "codebody"),
    ("pdf", PDF, "application/pdf", None, None, r'id="file-type">application/pdf<', "codebody"),
    ("invalid utf-8", INVALID, "application/octet-stream", None, None, r'id="file-note"', "codebody"),
    ("utf-16", UTF16, "text/plain; charset=utf-16le", "text", len(UTF16), "shown from utf-16le", "file-card"),
    ("cp1252", CP1252, "text/plain; charset=windows-1252", "text", len(CP1252), "shown from windows-1252", "file-card"),
    ("plain", PLAIN, "text/plain", "text", len(PLAIN.decode()), 'id="codebody"', "shown from"),
]


def upload(server, data, query=""):
    status, headers, body = server.request("POST", "/" + query, data,
                                           {"Accept": "application/json"})
    assert status == 201, body
    return json.loads(body)["id"]


@pytest.mark.parametrize("name,data,ctype,lang,listed,shows,hides", UPLOADS,
                         ids=[u[0] for u in UPLOADS])
def test_uploads_are_stored_shown_and_served_as_what_they_are(server, name, data, ctype, lang,
                                                             listed, shows, hides):
    pid = upload(server, data, "?title=" + name.replace(" ", "+"))
    with server.db() as db:
        row = db.execute("SELECT content_type, language FROM pastes WHERE id = ?",
                         (pid,)).fetchone()
    assert tuple(row) == (ctype, lang)

    # Raw gives back exactly what was uploaded, under the stored type, never sniffed.
    status, headers, body = server.request("GET", f"/raw/{pid}")
    assert (status, body) == (200, data)
    assert header_values(headers, "Content-Type") == [
        "text/plain; charset=utf-8" if ctype == "text/plain" else ctype]
    assert header_values(headers, "X-Content-Type-Options") == ["nosniff"]

    status, _, page = server.request("GET", f"/{pid}")
    page = page.decode()
    assert status == 200
    assert re.search(shows.replace("{id}", pid), page), page
    assert hides not in page
    if ctype != "text/plain" and not ctype.startswith("text/plain;"):
        # A file's card names its size in bytes; its bytes never reach the page as text.
        assert f"({len(data):,} bytes)" in page
    if listed is not None and ctype.startswith("text/plain; charset="):
        # Decoded for the page, so it reads as the author wrote it.
        decoded = data.decode("utf-16" if "utf-16" in ctype else "cp1252")
        assert decoded.split("\n")[0].split(" ")[0] in page

    # The public listing sizes files and text in other encodings in bytes, UTF-8 text in
    # characters.
    status, _, listing = server.json("GET", "/api/public?limit=100")
    sizes = {p["id"]: p["size"] for p in listing["items"]}
    assert sizes[pid] == (listed if listed is not None else len(data))


def test_an_explicit_language_is_dropped_for_a_file_and_kept_for_text(server):
    png = upload(server, png_1x1(), "?lang=python")
    text = upload(server, CP1252, "?lang=python")
    with server.db() as db:
        got = dict(db.execute("SELECT id, language FROM pastes WHERE id IN (?, ?)",
                              (png, text)).fetchall())
    assert got == {png: None, text: "python"}


def test_an_empty_upload_is_refused_as_before(server):
    status, _, _ = server.request("POST", "/", b"", {"Accept": "application/json"})
    assert status == 400


def test_form_file_and_can_files_are_sniffed(server):
    boundary = "sniffboundary"

    def form(*files):
        parts = b""
        for fname, data in files:
            parts += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                      f"filename=\"{fname}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                      ).encode() + data + b"\r\n"
        return parts + f"--{boundary}--\r\n".encode()

    ctype = {"Content-Type": f"multipart/form-data; boundary={boundary}",
             "Accept": "application/json"}
    status, _, body = server.request("POST", "/", form(("archive.bin", tar_gz())), ctype)
    assert status == 201, body
    pid = json.loads(body)["id"]
    with server.db() as db:
        assert tuple(db.execute("SELECT content_type, title FROM pastes WHERE id = ?",
                                (pid,)).fetchone()) == ("application/gzip", "archive.bin")

    # In a can, a file's name still decides first; bytes decide what the name leaves as text.
    status, _, body = server.request(
        "POST", "/api/pastes/can",
        form(("photo.txt", png_1x1()), ("legacy.txt", CP1252), ("blob.txt", INVALID),
             ("plain.txt", PLAIN), ("empty.txt", b""), ("doc.pdf", b"%PDF")),
        {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 201, body
    can = json.loads(body)["id"]
    status, _, got = server.json("GET", f"/api/cans/{can}")
    items = {i["title"]: (i["content_type"], i["size"]) for i in got["items"]}
    assert items == {
        "photo.txt": ("image/png", len(png_1x1())),
        "legacy.txt": ("text/plain; charset=windows-1252", len(CP1252)),
        "blob.txt": ("application/octet-stream", len(INVALID)),
        "plain.txt": ("text/plain", len(PLAIN)),
        "empty.txt": ("text/plain", 0),
        "doc.pdf": ("application/pdf", 4),
    }


@pytest.mark.parametrize("data,shows,hides", [
    (png_1x1(), b'id="file-type">image/png<', b"file-preview"),
    (CP1252, "na\u00efve \u201cquoted\u201d".encode(), b"file-card"),
], ids=["png", "cp1252"])
def test_a_burned_upload_is_shown_once_as_what_it_is(server, data, shows, hides):
    pid = upload(server, data, "?burn=1")
    status, headers, card = server.request("GET", f"/{pid}")
    nonce = dict(headers)["Set-Cookie"].split(";")[0]
    token = re.search(rb'name="open" value="([^"]*)"', card).group(1).decode()
    status, _, page = server.request(
        "POST", f"/{pid}", body="open=" + urllib.parse.quote(token),
        headers={"Content-Type": "application/x-www-form-urlencoded", "Cookie": nonce})
    assert status == 200
    assert shows in page
    # Gone now: no preview or link would find it.
    assert hides not in page
    assert server.request("GET", f"/raw/{pid}")[0] == 404


def test_a_protected_files_page_opens_with_the_password_and_its_preview_with_the_cookie(server):
    data = png_1x1()
    pid = upload(server, data, "?password=pw")
    assert b'id="file-card"' not in server.request("GET", f"/{pid}")[2]
    status, headers, page = server.request(
        "POST", f"/{pid}", body="password=pw",
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200 and b'id="file-preview"' in page
    cookie = dict(headers)["Set-Cookie"].split(";")[0]
    # The <img> fetches raw with the cookie the unlock set, as a browser does.
    assert server.request("GET", f"/raw/{pid}", headers={"Cookie": cookie})[::2] == (200, data)
    status, _, page = server.request("HEAD", f"/{pid}", headers={"Cookie": cookie})
    assert (status, page) == (200, b"")
