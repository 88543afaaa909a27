"""GET /api/cans/{id}/archive: "download all" as a zip or a tar.gz, and the raw read's download
names."""

import io
import json
import tarfile
import zipfile

import pytest

from conftest import header_values
from test_cans import PNG, made

BINARY = bytes(range(256)) * 4


def archive(server, cid, fmt=None, headers=None, method="GET"):
    query = f"?format={fmt}" if fmt else ""
    return server.request(method, f"/api/cans/{cid}/archive{query}", headers=headers)


def members(fmt, data):
    """{name: bytes} of an archive, read back with Python's own readers."""
    if fmt == "tar.gz":
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
            assert all(m.isfile() and m.mode == 0o644 for m in t.getmembers())
            return {m.name: t.extractfile(m).read() for m in t.getmembers()}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


@pytest.fixture(scope="module")
def mixed_can(server):
    can = made(server,
               fields=[("json_items", json.dumps([
                   {"content": "print(1)\n", "language": "python"},
                   {"content": "plain words\n"}]))],
               files=[("f", "notes.txt", b"one\n"), ("f", "NOTES.txt", b"two\n"),
                      ("f", "../../etc/passwd", b"root\n"), ("f", "pic.png", PNG),
                      ("f", "empty.bin", b""), ("f", "blob.bin", BINARY)])
    items = server.json("GET", f"/api/cans/{can['id']}")[2]["items"]
    return can["id"], items


@pytest.mark.parametrize("fmt,ctype", [(None, "application/zip"), ("zip", "application/zip"),
                                       ("tar.gz", "application/gzip")])
def test_archive_holds_every_item_under_a_safe_unique_name(server, mixed_can, fmt, ctype):
    cid, items = mixed_can
    status, headers, data = archive(server, cid, fmt)
    assert status == 200, data
    assert header_values(headers, "Content-Type") == [ctype]
    ext = fmt or "zip"
    assert header_values(headers, "Content-Disposition") == [f'attachment; filename="{cid}.{ext}"']
    # Already compressed: never coded again by the answer's encoding.
    assert header_values(headers, "Content-Encoding") == []
    text_ids = [i["id"] for i in items if i["title"] == ""]
    assert members(ext, data) == {
        f"{text_ids[0]}.py": b"print(1)\n",
        f"{text_ids[1]}.txt": b"plain words\n",
        "notes.txt": b"one\n",
        "NOTES (2).txt": b"two\n",
        # The upload kept only the name's last part; nothing may climb out of the folder.
        "passwd": b"root\n",
        "pic.png": PNG,
        "empty.bin": b"",
        "blob.bin": BINARY,
    }


def test_head_bad_format_and_missing_cans(server, mixed_can):
    cid, _ = mixed_can
    got, head = archive(server, cid, "tar.gz"), archive(server, cid, "tar.gz", method="HEAD")
    assert head[0] == 200 and head[2] == b""
    assert header_values(head[1], "Content-Length") == [str(len(got[2]))]
    assert header_values(head[1], "Content-Disposition") == header_values(got[1],
                                                                          "Content-Disposition")
    status, _, body = archive(server, cid, "rar")
    assert (status, json.loads(body)) == (400, {"error": "format must be zip or tar.gz"})
    assert archive(server, "nosuchcan")[0] == 404
    paste = server.create()
    assert json.loads(archive(server, paste["id"])[2]) == {"error": "can not found"}


def test_empty_and_expired_cans(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}])),
                               ("expires_in", "1h")])
    cid = can["id"]
    with server.db() as db:
        db.execute("UPDATE pastes SET deleted_at = 1, content = '' WHERE can_id = ?", (cid,))
    for fmt in ["zip", "tar.gz"]:
        status, _, data = archive(server, cid, fmt)
        assert status == 200 and members(fmt, data) == {}
    with server.db() as db:
        db.execute("UPDATE paste_cans SET expires_at = 1 WHERE id = ?", (cid,))
    status, _, body = archive(server, cid)
    assert (status, json.loads(body)) == (404, {"error": "can expired"})


def test_protected_can_asks_for_its_password(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "secret", "title": "s"}])),
                               ("password", "pw")])
    cid = can["id"]
    for headers, query in [({}, ""), ({"X-Paste-Password": "nope"}, "")]:
        status, hdrs, body = archive(server, cid, headers=headers)
        assert (status, json.loads(body)) == (401, {"error": "password required"})
    for headers, fmt in [({"X-Paste-Password": "pw"}, "zip"), ({}, "tar.gz&password=pw")]:
        status, hdrs, data = archive(server, cid, fmt, headers=headers)
        assert status == 200
        assert members(fmt.split("&")[0], data) == {"s": b"secret"}
        assert "private" in header_values(hdrs, "Cache-Control")[0]


@pytest.mark.parametrize("fields,name", [
    ({"title": "notes.md"}, 'filename="notes.md"'),
    ({"language": "python"}, 'filename="{id}.py"'),
    ({"language": "c++"}, 'filename="{id}.cpp"'),
    ({"language": "markdown"}, 'filename="{id}.md"'),
    ({}, 'filename="{id}.txt"'),
    ({"title": "dir/a\"b.txt"}, 'filename="a_b.txt"; filename*=UTF-8\'\'a%22b.txt'),
    ({"title": "résumé.txt"}, "filename=\"r_sum_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"),
])
def test_raw_download_is_named_from_title_or_id_and_language(server, fields, name):
    paste = server.create(content="x = 1\n", **fields)
    status, headers, _ = server.request("GET", f"/raw/{paste['id']}?download=1")
    assert status == 200
    [value] = header_values(headers, "Content-Disposition")
    assert value.startswith("attachment; ")
    assert name.format(id=paste["id"]) in value
