"""Deleting with a deletion token: pastes and cans, soft and at once, the token in the
X-Deletion-Token header or the query; a can goes with its items on every path that served them."""

import pytest

from test_cans import made

BIG = b"x" * (40 << 10)  # above the size whose answers the content cache shares


def make_paste(s):
    p = s.create(content="to delete")
    return p["api_url"], p["deletion_token"]


def make_can(s):
    c = made(s, [("json_items", '[{"content": "small"}]')], [("f", "big.bin", BIG)])
    return f"/api/cans/{c['id']}", c["deletion_token"]


KINDS = {"paste": (make_paste, "paste not found"), "can": (make_can, "can not found")}


def presented(token, form):
    """The path suffix and headers that present `token` in `form`."""
    return {"query": (f"?token={token}", {}),
            "header": ("", {"X-Deletion-Token": token}),
            "both": (f"?token={token}", {"X-Deletion-Token": token})}[form]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix", ["", "/redeem"])
@pytest.mark.parametrize("form", ["query", "header", "both"])
def test_the_token_deletes_in_the_header_or_the_query(server, kind, suffix, form):
    path, token = KINDS[kind][0](server)
    query, headers = presented(token, form)
    want = "deleted" if suffix else "soft-deleted"
    assert server.json("DELETE", path + suffix + query, headers=headers)[::2] == (
        200, {"status": want})
    assert server.json("GET", path)[::2] == (404, {"error": KINDS[kind][1]})
    # Deleted once, it is not found again.
    assert server.json("DELETE", path + suffix + query, headers=headers)[::2] == (
        404, {"error": KINDS[kind][1]})


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("suffix", ["", "/redeem"])
def test_refusals_leave_it_in_place(server, kind, suffix):
    path, token = KINDS[kind][0](server)
    wrong = token[:-1] + ("A" if token[-1] != "A" else "B")
    other_path, other_token = KINDS["can" if kind == "paste" else "paste"][0](server)
    twice = (400, {"error": "token given twice with different values"})
    required = (400, {"error": "token required"})
    invalid = (403, {"error": "invalid token"})
    for query, headers, want in [
        ("", {}, required),
        ("?token=", {"X-Deletion-Token": ""}, required),
        (f"?token={wrong}", {"X-Deletion-Token": token}, twice),
        (f"?token={token}", {"X-Deletion-Token": wrong}, twice),
        ("", {"X-Deletion-Token": wrong}, invalid),
        (f"?token={wrong}", {}, invalid),
        ("", {"X-Deletion-Token": token[:-1]}, invalid),
        ("", {"X-Deletion-Token": other_token}, invalid),  # the other kind's token
    ]:
        assert server.json("DELETE", path + suffix + query, headers=headers)[::2] == want, (
            query, headers)
    # An empty header gives way to the query; a missing thing is named for its kind.
    base = path.rsplit("/", 1)[0]
    assert server.json("DELETE", f"{base}/nosuch23{suffix}", headers={
        "X-Deletion-Token": token})[::2] == (404, {"error": KINDS[kind][1]})
    assert server.json("GET", path)[0] == 200
    assert server.json("GET", other_path)[0] == 200


def item_paths(can_id, item_id):
    return [f"/api/pastes/{item_id}", f"/api/cans/{can_id}/items/{item_id}", f"/raw/{item_id}",
            f"/{item_id}"]


@pytest.mark.parametrize("suffix", ["", "/redeem"])
def test_a_can_goes_with_its_items_on_every_path(server, suffix):
    c = made(server, [("json_items", '[{"content": "small"}]')], [("f", "big.bin", BIG)])
    items = server.json("GET", f"/api/cans/{c['id']}")[2]["items"]
    # Each item read twice first, so that whatever keeps rows or answers holds it.
    for item in items:
        for path in item_paths(c["id"], item["id"]) * 2:
            if not path.startswith("/raw/"):
                assert server.request("GET", path)[0] == 200, path
    assert server.request("GET", f"/can/{c['id']}")[0] == 200

    assert server.json("DELETE", f"/api/cans/{c['id']}{suffix}",
                       headers={"X-Deletion-Token": c["deletion_token"]})[0] == 200
    for item in items:
        for path in item_paths(c["id"], item["id"]):
            assert server.request("GET", path)[0] == 404, path
    assert server.request("GET", f"/can/{c['id']}")[0] == 404
    assert server.json("GET", f"/api/cans/{c['id']}")[0] == 404

    with server.db() as db:
        cans = db.dicts("SELECT * FROM paste_cans WHERE id = ?", (c["id"],))
        rows = db.dicts("SELECT * FROM pastes WHERE can_id = ?", (c["id"],))
    if suffix:
        assert cans == [] and rows == []
    else:
        # Kept until the purge, with nothing its author wrote.
        assert len(cans) == 1 and cans[0]["deleted_at"] is not None
        assert cans[0]["title"] is None and cans[0]["password_hash"] is None
        assert len(rows) == 2
        assert all(r["deleted_at"] is not None and r["content"] in ("", b"") and
                   r["large_content"] is None for r in rows)


def test_a_can_stores_only_the_digest_and_a_protected_can_needs_no_password(server):
    c = made(server, [("password", "pw"), ("json_items", '[{"content": "x"}]')])
    assert len(c["deletion_token"]) == 32
    with server.db() as db:
        stored = db.execute("SELECT deletion_token FROM paste_cans WHERE id = ?",
                            (c["id"],)).fetchone()[0]
    assert stored.startswith("sha256:") and c["deletion_token"] not in stored
    assert server.json("DELETE", f"/api/cans/{c['id']}?token={c['deletion_token']}")[::2] == (
        200, {"status": "soft-deleted"})


def test_a_can_made_before_tokens_is_refused(server):
    c = made(server, [("json_items", '[{"content": "x"}]')])
    with server.db() as db:
        db.execute("UPDATE paste_cans SET deletion_token = NULL WHERE id = ?", (c["id"],))
    for suffix in ["", "/redeem"]:
        assert server.json("DELETE", f"/api/cans/{c['id']}{suffix}", headers={
            "X-Deletion-Token": c["deletion_token"]})[::2] == (403, {"error": "invalid token"})
    assert server.json("GET", f"/api/cans/{c['id']}")[0] == 200


def test_no_token_reaches_the_log(make_server):
    s = make_server().start()
    p = s.create(content="logged")
    c = made(s, [("json_items", '[{"content": "x"}]')])
    assert s.json("DELETE", p["api_url"] + "/redeem",
                  headers={"X-Deletion-Token": p["deletion_token"]})[0] == 200
    assert s.json("DELETE", f"/api/cans/{c['id']}?token={c['deletion_token']}")[0] == 200
    s.stop()
    log = s.read_log()
    assert f"DELETE {p['api_url']}/redeem " in log and f"/api/cans/{c['id']}?token=REDACTED" in log
    assert p["deletion_token"] not in log and c["deletion_token"] not in log
