"""The delete page: GET /delete shows the form, POST /delete deletes what its id or link names
when the token is right, and answers each refusal with its page and the API's status family."""

import json
import re
import urllib.parse

import pytest

from conftest import header_values
from test_cans import made

FORM = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "text/html"}


def post(server, fields, query=""):
    status, headers, body = server.request("POST", "/delete" + query,
                                           urllib.parse.urlencode(fields), FORM)
    return status, headers, body.decode()


def message(body):
    m = re.search(r'<p class="delete-msg[^"]*" id="delete-msg" tabindex="-1">([^<]*)</p>', body)
    return m and m.group(1)


def alive(server, pid):
    return server.json("GET", f"/api/pastes/{pid}")[0] == 200


@pytest.mark.parametrize("how", ["id", "slug", "link", "bare host", "raw link"])
def test_right_token_deletes_by_id_or_link(server, how):
    slug = f"gone-{how.replace(' ', '-')}"
    p = server.create(custom_slug=slug)
    target = {
        "id": p["id"],
        "slug": slug,
        "link": f"  https://paste.example:8080/{slug}?created=1#token=x \n",
        "bare host": f"paste.example/{p['id']}",
        "raw link": f"/raw/{p['id']}",
    }[how]
    status, headers, body = post(server, {"id": target, "token": p["deletion_token"]})
    assert status == 200
    assert message(body) == f"Deleted the paste /{p['id']}."
    # The page tells its script which record this browser may forget.
    assert f'data-deleted="{p["id"]}"' in body
    assert p["deletion_token"] not in body
    assert header_values(headers, "Cache-Control") == ["private, no-store"]
    assert header_values(headers, "Content-Type") == ["text/html; charset=utf-8"]
    assert not alive(server, p["id"])
    # Deleted for good: the slug is free again.
    server.create(custom_slug=slug)


def test_refusals_keep_the_paste_and_never_echo_the_token(server):
    p = server.create()
    token = p["deletion_token"]
    wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
    cases = [
        ({"id": p["id"], "token": wrong}, 403,
         f"That deletion token does not match the paste /{p['id']}. Nothing was deleted."),
        ({"id": "nosuch", "token": token}, 404,
         "No paste or can is called “nosuch”. Nothing was deleted."),
        ({"id": "/" + p["id"] + "/extra", "token": token}, 400,
         "That is not the id or link of a paste or can."),
        ({"id": "https://host.example", "token": token}, 400,
         "That is not the id or link of a paste or can."),
        ({"id": " ", "token": token}, 400, "Give the id or link of the paste or can to delete."),
        ({"id": p["id"]}, 400, "Give the deletion token as well."),
    ]
    for fields, want_status, want_message in cases:
        status, headers, body = post(server, fields)
        assert (status, message(body)) == (want_status, want_message), fields
        assert token not in body and wrong not in body
        # The answer is the form again, with the id kept and the token field empty.
        assert 'name="token" required' in body and 'id="del-token" name="token" value' not in body
        assert "data-deleted=" not in body
    assert alive(server, p["id"])


def test_the_token_is_read_from_the_body_only_and_never_logged(make_server):
    server = make_server().start()
    p = server.create()
    token = p["deletion_token"]
    # In the address it is no token: the form refuses, and the paste stays.
    status, _, body = post(server, {"id": p["id"]}, "?token=" + token)
    assert (status, message(body)) == (400, "Give the deletion token as well.")
    assert alive(server, p["id"])
    # Multipart, as a script's FormData sends it, works as the plain form does.
    boundary = "xYz"
    parts = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
                    for k, v in [("id", p["id"]), ("token", token)])
    status, _, _ = server.request("POST", "/delete", parts + f"--{boundary}--\r\n",
                                  {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 200
    assert not alive(server, p["id"])
    server.stop()
    log = server.read_log()
    assert "POST /delete" in log
    # The query's copy is redacted like any secret query value; the body is never logged.
    assert token not in log


def test_get_fills_the_id_from_the_query(server):
    status, headers, body = server.request("GET", "/delete?id=%3Cb%3E", headers={"Accept": "text/html"})
    body = body.decode()
    assert status == 200
    assert 'value="&lt;b&gt;"' in body
    assert message(body) is None
    assert header_values(headers, "Cache-Control") == []


def test_a_can_by_its_link(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}]))])
    cid = can["id"]
    token = can["deletion_token"]
    item = server.json("GET", f"/api/cans/{cid}")[2]["items"][0]["id"]
    status, _, body = post(server, {"id": f"/can/{cid}", "token": "t" * 32})
    assert status == 403
    status, _, body = post(server, {"id": f"/can/{cid}", "token": token})
    assert (status, message(body)) == (200, f"Deleted the can /can/{cid}.")
    assert server.json("GET", f"/api/cans/{cid}")[0] == 404
    assert server.json("GET", f"/api/pastes/{item}")[0] == 404


def test_a_can_made_before_cans_had_tokens_is_refused_for_what_it_is(server):
    can = made(server, fields=[("json_items", json.dumps([{"content": "x"}]))])
    cid = can["id"]
    with server.db() as db:
        db.execute("UPDATE paste_cans SET deletion_token = NULL WHERE id = ?", (cid,))
    # Refused for what it is, never mistaken for a paste, whatever form its name takes.
    for target in (cid, f"/can/{cid}", f"http://h.example/api/cans/{cid}"):
        status, _, body = post(server, {"id": target, "token": can["deletion_token"]})
        assert (status, message(body)) == (
            403, f"The can /can/{cid} has no deletion token, so it cannot be deleted here.")
    assert server.json("GET", f"/api/cans/{cid}")[0] == 200
