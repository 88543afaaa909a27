"""docs/openapi.yaml against the running server: every operation it describes is sent, for its
answer and for its documented refusals, and each answer's status, required headers, media type
and body must be what the document says (bodies validated by its schemas with python3-jsonschema,
Draft 2020-12 as OpenAPI 3.1 uses). A last test fails when an operation went unchecked, so a new
operation in the document needs a request here, and the server's routes must all be described."""

import json
import os
import re

import jsonschema
import pytest
import yaml

from conftest import Server, fresh_source
from test_cans import multipart

SOURCE = os.environ.get("VORLANE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..")
with open(os.path.join(SOURCE, "docs", "openapi.yaml")) as f:
    DOC = yaml.safe_load(f)

OPERATIONS = {op["operationId"]: (method.upper(), path, op)
              for path, item in DOC["paths"].items()
              for method, op in item.items() if isinstance(op, dict) and "operationId" in op}
CHECKED = set()  # operation ids whose answers were validated


def deref(node):
    """A component that a `$ref` names, followed until it is no reference."""
    while isinstance(node, dict) and "$ref" in node:
        target = DOC
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def validate(schema, value, what):
    # The schema is checked inside a copy of the document, so its references resolve.
    root = {"$schema": "https://json-schema.org/draft/2020-12/schema",
            "components": DOC["components"], **schema}
    errors = sorted(jsonschema.Draft202012Validator(root).iter_errors(value), key=str)
    assert not errors, f"{what}: " + "; ".join(e.message for e in errors[:3])


def check(op_id, answer, status=None):
    """Validates one answer (status, headers as pairs, body) of operation `op_id` against the
    document and returns the body, parsed when it is JSON."""
    got, headers, body = answer
    if status is not None:
        assert got == status, (op_id, got, body[:200])
    _, _, op = OPERATIONS[op_id]
    responses = op["responses"]
    assert str(got) in responses, f"{op_id} answered {got}, which it does not document: {body[:200]}"
    doc = deref(responses[str(got)])
    names = {k.lower(): v for k, v in headers}
    for name, header in (doc.get("headers") or {}).items():
        header = deref(header)
        value = names.get(name.lower())
        if header.get("required"):
            assert value is not None, f"{op_id} {got}: no {name} header"
        if value is not None:
            v = int(value) if header["schema"].get("type") == "integer" else value
            validate(header["schema"], v, f"{op_id} {got} header {name}")
    content = doc.get("content")
    if not content:
        assert body == b"", f"{op_id} {got}: a body where none is documented"
        CHECKED.add(op_id)
        return None
    ctype = names.get("content-type", "").split(";")[0].strip().lower()
    media = content.get(ctype) or content.get("*/*")
    assert media is not None, f"{op_id} {got}: {ctype} is not among {list(content)}"
    value = body
    if ctype == "application/json":
        value = json.loads(body)
    elif ctype.startswith("text/"):
        value = body.decode("utf-8")
    if "schema" in media and not isinstance(value, bytes):
        validate(media["schema"], value, f"{op_id} {got} body")
    CHECKED.add(op_id)
    return value


@pytest.fixture(scope="module")
def srv():
    # Small limits, so that a refusal takes a request or two.
    s = Server(env={"VORLANE_MAX_TEXT": "1000", "VORLANE_MAX_ITEM": "1000",
                    "VORLANE_MISSES_PER_MINUTE": "3", "VORLANE_CANS_PER_MINUTE": "3"}).start()
    yield s
    s.stop()


def multipart_of(fields, files):
    """A multipart/form-data body of the text fields in `fields` (a dict) and the files."""
    return multipart(fields.items(), files)


def post_json(srv, path, value, source=None, headers=None):
    body = value if isinstance(value, (bytes, str)) else json.dumps(value)
    return srv.request("POST", path, body,
                       {"Content-Type": "application/json", **(headers or {})}, source)


def header(answer, name):
    return next(v for k, v in answer[1] if k.lower() == name.lower())


def test_create_paste(srv):
    created = check("createPaste", post_json(srv, "/api/pastes", {
        "content": "print('hi')\n", "title": "t", "language": "python", "expires_in": "1h",
        "custom_slug": "openapi-slug", "visibility": "unlisted", "burn_after_read": False}), 201)
    assert created["expires_at"] is not None
    check("createPaste", post_json(srv, "/api/pastes", "{not json"), 400)
    check("createPaste", post_json(srv, "/api/pastes", {"content": "  \n"}), 400)
    check("createPaste", post_json(srv, "/api/pastes", {"content": "x", "expires_in": "soon"}), 400)
    check("createPaste", post_json(srv, "/api/pastes", {"content": "x"},
                                   headers={"Authorization": "Bearer vk_unknown"}), 401)
    check("createPaste", post_json(srv, "/api/pastes", {"content": "x" * 2000}), 413)
    check("createPaste", post_json(srv, "/api/pastes", {"content": "x"},
                                   headers={"Content-Encoding": "gzip"}), 415)
    source = fresh_source()
    statuses = [post_json(srv, "/api/pastes", {"content": "x"}, source)[0] for _ in range(5)]
    assert statuses == [201] * 5
    check("createPaste", post_json(srv, "/api/pastes", {"content": "x"}, source), 429)


def test_read_paste_as_json_and_raw(srv):
    plain = srv.create(content="raw text", title=None)
    p = check("getPaste", srv.request("GET", f"/api/pastes/{plain['id']}"), 200)
    assert p["title"] is None and p["content"] == "raw text"
    tagged = srv.request("GET", f"/api/pastes/{plain['id']}")
    check("getPaste", srv.request("GET", f"/api/pastes/{plain['id']}",
                                  headers={"If-None-Match": header(tagged, "ETag")}), 304)
    check("getPaste", srv.request("GET", "/api/pastes/nosuchpaste"), 404)

    check("getRaw", srv.request("GET", f"/raw/{plain['id']}?download=1"), 200)
    tagged = srv.request("GET", f"/raw/{plain['id']}")
    check("getRaw", srv.request("GET", f"/raw/{plain['id']}",
                                headers={"If-None-Match": header(tagged, "ETag")}), 304)
    check("getRaw", srv.request("GET", "/raw/nosuchpaste"), 404)
    source = fresh_source()
    for _ in range(3):
        srv.request("GET", "/raw/nosuchpaste", source=source)
    check("getRaw", srv.request("GET", f"/raw/{plain['id']}", source=source), 429)

    locked = srv.create(content="secret", password="pw")
    check("getRaw", srv.request("GET", f"/raw/{locked['id']}"), 401)
    check("getPaste", srv.request("GET", f"/api/pastes/{locked['id']}",
                                  headers={"X-Paste-Password": "pw"}), 200)
    check("getPaste", srv.request("GET", f"/api/pastes/{locked['id']}?password=pw"), 200)
    check("getPaste", srv.request("GET", f"/api/pastes/{locked['id']}"), 401)
    source = fresh_source()
    for _ in range(5):
        srv.request("GET", f"/api/pastes/{locked['id']}?password=wrong", source=source)
    check("getPaste", srv.request("GET", f"/api/pastes/{locked['id']}?password=wrong",
                                  source=source), 429)


@pytest.mark.parametrize("op_id,suffix,status", [
    ("deletePaste", "", "soft-deleted"), ("removePaste", "/redeem", "deleted")])
def test_delete_paste(srv, op_id, suffix, status):
    p = srv.create(content="to delete")
    check(op_id, srv.request("DELETE", f"/api/pastes/{p['id']}{suffix}"), 400)
    check(op_id, srv.request("DELETE", f"/api/pastes/{p['id']}{suffix}?token=wrong"), 403)
    check(op_id, srv.request("DELETE", f"/api/pastes/nosuchpaste{suffix}?token=x"), 404)
    done = check(op_id, srv.request(
        "DELETE", f"/api/pastes/{p['id']}{suffix}?token={p['deletion_token']}"), 200)
    assert done["status"] == status


@pytest.mark.parametrize("op_id,suffix,status", [
    ("deleteCan", "", "soft-deleted"), ("removeCan", "/redeem", "deleted")])
def test_delete_can(srv, op_id, suffix, status):
    body, headers = multipart_of({}, [("file", "a.txt", b"a")])
    can = check("createCan", srv.request("POST", "/api/pastes/can", body, headers), 201)
    path = f"/api/cans/{can['id']}{suffix}"
    check(op_id, srv.request("DELETE", path), 400)
    check(op_id, srv.request("DELETE", path + "?token=x", headers={"X-Deletion-Token": "y"}), 400)
    check(op_id, srv.request("DELETE", path, headers={"X-Deletion-Token": "wrong"}), 403)
    check(op_id, srv.request("DELETE", f"/api/cans/nosuchcn{suffix}?token=x"), 404)
    done = check(op_id, srv.request("DELETE", path,
                                    headers={"X-Deletion-Token": can["deletion_token"]}), 200)
    assert done["status"] == status


@pytest.mark.parametrize("query", ["", "?limit=2", "?limit=500&offset=1", "?limit=x&offset=-3"])
def test_list_public(srv, query):
    srv.create(content="listed", title="listed")
    page = check("listPublic", srv.request("GET", f"/api/public{query}"), 200)
    assert page["total"] >= 1


def test_cans(srv):
    body, headers = multipart_of({"title": "bundle", "json_items": json.dumps(
        [{"content": "a = 1", "title": "a.py", "language": "python"}])},
        [("file", "b.bin", b"\x89PNG\r\n\x1a\n" + b"\0" * 16), ("file", "c.txt", b"see")])
    can = check("createCan", srv.request("POST", "/api/pastes/can", body, headers), 201)
    assert can["items"] == 3
    listed = check("getCan", srv.request("GET", f"/api/cans/{can['id']}"), 200)
    item = listed["items"][1]["id"]
    check("getCanItem", srv.request("GET", f"/api/cans/{can['id']}/items/{item}?download=1"), 200)
    tagged = srv.request("GET", f"/api/cans/{can['id']}/items/{item}")
    check("getCanItem", srv.request("GET", f"/api/cans/{can['id']}/items/{item}",
                                    headers={"If-None-Match": header(tagged, "ETag")}), 304)
    check("getCanItem", srv.request("GET", f"/api/cans/{can['id']}/items/nosuchitem"), 404)
    check("getCan", srv.request("GET", "/api/cans/nosuchcan"), 404)
    for fmt in ("zip", "tar.gz"):
        check("getCanArchive", srv.request("GET", f"/api/cans/{can['id']}/archive?format={fmt}"),
              200)
    check("getCanArchive", srv.request("GET", f"/api/cans/{can['id']}/archive?format=7z"), 400)
    check("getCanArchive", srv.request("GET", "/api/cans/nosuchcan/archive"), 404)

    body, headers = multipart_of({"password": "pw"}, [("file", "d.txt", b"locked")])
    locked = check("createCan", srv.request("POST", "/api/pastes/can", body, headers), 201)
    check("getCan", srv.request("GET", f"/api/cans/{locked['id']}"), 401)
    items = check("getCan", srv.request("GET", f"/api/cans/{locked['id']}",
                                        headers={"X-Paste-Password": "pw"}), 200)["items"]
    check("getCanItem", srv.request("GET", f"/api/cans/{locked['id']}/items/{items[0]['id']}"), 401)
    check("getCanArchive", srv.request("GET", f"/api/cans/{locked['id']}/archive"), 401)

    check("createCan", srv.request("POST", "/api/pastes/can", b"{}",
                                   {"Content-Type": "application/json"}), 400)
    body, headers = multipart_of({"title": "empty"}, [])
    check("createCan", srv.request("POST", "/api/pastes/can", body, headers), 400)
    check("createCan", srv.request("POST", "/api/pastes/can", body,
                                   {**headers, "Authorization": "Bearer vk_unknown"}), 401)
    body, headers = multipart_of({}, [("file", "big.txt", b"x" * 2000)])
    check("createCan", srv.request("POST", "/api/pastes/can", body, headers), 413)
    check("createCan", srv.request("POST", "/api/pastes/can", body,
                                   {**headers, "Content-Encoding": "br"}), 415)
    source = fresh_source()
    body, headers = multipart_of({}, [("file", "e.txt", b"e")])
    for _ in range(3):
        srv.request("POST", "/api/pastes/can", body, headers, source)
    check("createCan", srv.request("POST", "/api/pastes/can", body, headers, source), 429)


@pytest.mark.parametrize("method,op_id", [("POST", "uploadFromTerminal"),
                                          ("PUT", "putFromTerminal")])
def test_terminal_upload(srv, method, op_id):
    text = check(op_id, srv.request(method, "/?lang=python&title=t", b"print(1)\n"), 201)
    assert text.count("\n") == 2
    check(op_id, srv.request(method, "/", b"x", {"Accept": "application/json", "X-Burn": "1"}),
          201)
    body, headers = multipart_of({}, [("file", "a.txt", b"a"), ("file", "b.txt", b"b")])
    check(op_id, srv.request(method, "/", body, headers), 201)
    check(op_id, srv.request(method, "/", body, {**headers, "Accept": "application/json"}), 201)
    check(op_id, srv.request(method, "/?expires=soon", b"x"), 400)
    check(op_id, srv.request(method, "/?expires=soon", b"x", {"Accept": "application/json"}), 400)
    check(op_id, srv.request(method, "/", b"x", {"Authorization": "Bearer vk_unknown"}), 401)
    check(op_id, srv.request(method, "/", b"x", {"Authorization": "Bearer vk_unknown",
                                                 "Accept": "application/json"}), 401)
    check(op_id, srv.request(method, "/", b"x" * 2000), 413)
    check(op_id, srv.request(method, "/", b"x", {"Content-Encoding": "gzip"}), 415)
    check(op_id, srv.request(method, "/", b"x", {"Content-Encoding": "gzip",
                                                 "Accept": "application/json"}), 415)
    source = fresh_source()
    for _ in range(5):
        srv.request(method, "/", b"x", source=source)
    check(op_id, srv.request(method, "/", b"x", source=source), 429)
    check(op_id, srv.request(method, "/", b"x", {"Accept": "application/json"}, source), 429)


def test_guess_language(srv):
    guessed = check("guessLanguage", post_json(srv, "/api/guess-language",
                                               {"content": "#include <stdio.h>\nint main() {}\n"}),
                    200)
    assert isinstance(guessed["language"], str)
    check("guessLanguage", post_json(srv, "/api/guess-language", "[1,"), 400)
    check("guessLanguage", post_json(srv, "/api/guess-language", b"x" * (1200 << 10)), 413)
    check("guessLanguage", post_json(srv, "/api/guess-language", {"content": "x"},
                                     headers={"Content-Encoding": "deflate"}), 415)
    source = fresh_source()
    for _ in range(5):
        post_json(srv, "/api/guess-language", {"content": "x"}, source)
    check("guessLanguage", post_json(srv, "/api/guess-language", {"content": "x"}, source), 429)


def test_health(srv):
    check("getHealth", srv.request("GET", "/api/health"), 200)


def test_report_paste_and_can(srv):
    paste = srv.create(content="reported")
    check("reportPaste", post_json(srv, f"/api/pastes/{paste['id']}/report",
                                   {"reason": "spam", "text": "a bot"}), 202)
    check("reportPaste", post_json(srv, f"/api/pastes/{paste['id']}/report",
                                   {"reason": "dull"}), 400)
    check("reportPaste", post_json(srv, "/api/pastes/nosuchpaste/report", {"reason": "spam"}), 404)
    source = fresh_source()
    for _ in range(10):
        post_json(srv, f"/api/pastes/{paste['id']}/report", {"reason": "spam"}, source)
    check("reportPaste", post_json(srv, f"/api/pastes/{paste['id']}/report", {"reason": "spam"},
                                   source), 429)
    body, headers = multipart_of({}, [("file", "a.txt", b"one")])
    status, _, body = srv.request("POST", "/api/pastes/can", body, headers, fresh_source())
    assert status == 201, body
    can = json.loads(body)["id"]
    check("reportCan", post_json(srv, f"/api/cans/{can}/report", {"reason": "malware"}), 202)
    check("reportCan", post_json(srv, "/api/cans/nosuchcan/report", {"reason": "malware"}), 404)


def test_every_operation_was_checked_and_every_route_described():
    assert CHECKED == set(OPERATIONS), f"unchecked: {sorted(set(OPERATIONS) - CHECKED)}"
    # The JSON and raw routes of the route table, with parameters written as the document does.
    with open(os.path.join(SOURCE, "src", "app", "routes.cpp")) as f:
        routes = f.read()
    served = {(m, "/api" + p) for m, p in re.findall(r'api->handle\("(\w+)", "([^"]+)"', routes)}
    served |= set(re.findall(r'root->handle\("(GET)", "(/raw/[^"]+)"', routes))
    served |= set(re.findall(r'root->handle\("(POST|PUT)", "(/)"', routes))
    described = {(m, p) for m, p, _ in OPERATIONS.values()}
    assert served and served <= described, served - described
