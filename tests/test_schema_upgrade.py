"""The schema's version and migrations: every earlier layout this service has written, loaded from
the SQL scripts in fixtures/, is upgraded by a start to the layout a new database gets and then
serves its rows; a database newer than the binary is refused; the file commands read an old
layout no server has opened since."""

import os
import pathlib
import sqlite3
import subprocess
import tempfile

import pytest

import pg_server
from conftest import BIN, Server
from test_cans import made
from test_storage_failures import NOBODY, unprivileged_user_can_run_the_binary

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
SQLITE_LAYOUTS = sorted(FIXTURES.glob("sqlite-*.sql"))
POSTGRES_LAYOUTS = sorted(FIXTURES.glob("postgres-*.sql"))
VERSION = 11

# Public rows an old layout listed and the listed index now leaves out: one that burns after
# reading and one behind a password.
NO_LONGER_LISTED = """
INSERT INTO pastes (id, content, burn_after_read, visibility, created_at)
  VALUES ('burn23', 'read once', 1, 'public', 1700000002);
INSERT INTO pastes (id, content, password_hash, visibility, created_at)
  VALUES ('lock23', 'behind a password', '$argon2id$v=19$m=65536,t=1,p=4$c2FsdA$aGFzaA', 'public',
          1700000003);
"""


def run(args, db):
    env = dict(os.environ, VORLANE_DB=str(db))
    p = subprocess.run([BIN, *args], env=env, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def sqlite_layout(path):
    """Columns of each table (name, type, not null, default, key) and the service's indexes."""
    with sqlite3.connect(path) as db:
        cols = {t: db.execute(f"SELECT name, type, \"notnull\", dflt_value, pk "
                              f"FROM pragma_table_info('{t}')").fetchall()
                for t in ["pastes", "paste_cans", "api_keys", "api_key_usage", "gone_rows"]}
        indexes = {r[0]: " ".join(r[1].split()) for r in db.execute(
            "SELECT name, sql FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")}
        version = db.execute("PRAGMA user_version").fetchone()[0]
    return cols, indexes, version


def postgres_layout(url):
    out = pg_server.psql(url, """
        SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' '
                          || is_nullable || ' ' || coalesce(column_default, '-') || ' '
                          || is_identity, E'\\n' ORDER BY table_name, ordinal_position)
        FROM information_schema.columns WHERE table_schema = current_schema();
        SELECT string_agg(indexname || ' ' || indexdef, E'\\n' ORDER BY indexname)
        FROM pg_indexes WHERE schemaname = current_schema();""")
    version = pg_server.psql(url, "SELECT version FROM schema_version")
    return out, int(version)


def serves_old_rows_and_new_ones(s):
    status, _, paste = s.json("GET", "/api/pastes/old123")
    assert status == 200 and paste["content"] == "written long ago"
    assert paste["title"] == "an old paste" and paste["language"] == "python"
    status, _, can = s.json("GET", "/api/cans/ddcan234")
    assert status == 200 and [i["id"] for i in can["items"]] == ["item12"]
    assert s.request("GET", "/api/cans/ddcan234/items/item12")[::2] == (200, b"in a can")
    listing = s.json("GET", "/api/public")[2]
    assert [i["id"] for i in listing["items"]] == ["old123"] and listing["total"] == 1
    assert s.json("GET", "/api/pastes/burn23")[0] == 200
    # The columns added since: a deletion token, and a can written in steps.
    new = s.create(content="new words")
    assert s.json("DELETE", new["api_url"] + "?token=" + new["deletion_token"])[0] == 200
    can = made(s, files=[("files", "a.txt", b"one"), ("files", "b.txt", b"two")])
    assert len(s.json("GET", f"/api/cans/{can['id']}")[2]["items"]) == 2
    # A can's deletion token: the old can has none, so no token removes it, and it stays whole.
    assert s.json("DELETE", "/api/cans/ddcan234/redeem",
                  headers={"X-Deletion-Token": can["deletion_token"]})[0] == 403
    assert s.json("DELETE", f"/api/cans/{can['id']}/redeem",
                  headers={"X-Deletion-Token": can["deletion_token"]})[0] == 200
    assert s.request("GET", "/api/cans/ddcan234/items/item12")[::2] == (200, b"in a can")


@pytest.fixture(scope="module")
def fresh_sqlite(tmp_path_factory):
    s = Server(env={"VORLANE_DB": str(tmp_path_factory.mktemp("fresh") / "fresh.db")}).start()
    s.stop()
    return sqlite_layout(s.db_path)


@pytest.mark.parametrize("fixture", SQLITE_LAYOUTS, ids=lambda p: p.stem)
def test_each_old_sqlite_layout_is_upgraded_and_serves_its_rows(fixture, fresh_sqlite, tmp_path):
    path = tmp_path / "old.db"
    with sqlite3.connect(path) as db:
        db.executescript(fixture.read_text())
        db.executescript(NO_LONGER_LISTED)
    # The file commands read it before any server has upgraded it.
    code, out, err = run(["list"], path)
    assert code == 0 and "old123" in out and "item12" in out, err
    code, out, err = run(["show", "old123", "--content"], path)
    assert code == 0 and "written long ago" in out, err
    code, out, err = run(["show", "ddcan234"], path)
    assert code == 0 and "item12" in out, err

    s = Server(env={"VORLANE_DB": str(path)}, workdir=str(tmp_path)).start()
    try:
        serves_old_rows_and_new_ones(s)
    finally:
        s.stop()
    assert sqlite_layout(path) == fresh_sqlite
    assert fresh_sqlite[2] == VERSION


def test_empty_and_foreign_files_are_named_so_by_the_file_commands(tmp_path):
    empty = tmp_path / "empty.db"
    empty.write_bytes(b"")
    code, _, err = run(["list"], empty)
    assert code != 0 and "empty database" in err and "not a vorlane database" not in err
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as db:
        db.execute("CREATE TABLE t (x)")
    code, _, err = run(["list"], other)
    assert code != 0 and "not a vorlane database" in err


@pytest.mark.sqlite_only
def test_a_newer_sqlite_database_is_refused_naming_both_versions(make_server):
    s = make_server().start()
    s.stop()
    with sqlite3.connect(s.db_path) as db:
        db.execute(f"PRAGMA user_version = {VERSION + 1}")
    again = make_server(workdir=s.dir)
    again.spawn()
    assert again.proc.wait(timeout=20) != 0
    log = again.read_log()
    assert f"schema version {VERSION + 1}" in log and f"this binary's {VERSION}" in log, log
    again.stop()
    code, _, err = run(["list"], s.db_path)
    assert code != 0 and f"schema version {VERSION + 1}" in err
    with sqlite3.connect(s.db_path) as db:  # refused, not touched
        assert db.execute("PRAGMA user_version").fetchone()[0] == VERSION + 1


@pytest.fixture(scope="module")
def fresh_postgres(pg_url):
    s = Server(env={"VORLANE_DB": pg_server.fresh_database(pg_url)}).start()
    s.stop()
    return postgres_layout(s.db_path)


@pytest.mark.parametrize("fixture", POSTGRES_LAYOUTS, ids=lambda p: p.stem)
def test_each_old_postgres_layout_is_upgraded_and_serves_its_rows(fixture, fresh_postgres,
                                                                  pg_url):
    url = pg_server.fresh_database(pg_url)
    pg_server.psql(url, fixture.read_text())
    pg_server.psql(url, NO_LONGER_LISTED)
    s = Server(env={"VORLANE_DB": url}).start()
    try:
        serves_old_rows_and_new_ones(s)
    finally:
        s.stop()
    assert postgres_layout(url) == fresh_postgres
    assert fresh_postgres[1] == VERSION


def test_a_newer_postgres_database_is_refused_naming_both_versions(pg_url):
    s = Server(env={"VORLANE_DB": pg_server.fresh_database(pg_url)}).start()
    s.stop()
    pg_server.psql(s.db_path, f"UPDATE schema_version SET version = {VERSION + 1}")
    again = Server(env={"VORLANE_DB": s.db_path})
    again.spawn()
    try:
        assert again.proc.wait(timeout=20) != 0
        log = again.read_log()
        assert f"schema version {VERSION + 1}" in log and f"this binary's {VERSION}" in log, log
    finally:
        again.stop()  # a server that was not refused must not outlive the test


def test_a_failing_step_leaves_the_file_as_it_was(tmp_path):
    """The steps run in one transaction: those before a failing one are undone with it."""
    path = tmp_path / "odd.db"
    with sqlite3.connect(path) as db:
        db.executescript((FIXTURES / "sqlite-2-deletion-token.sql").read_text())
        # Claims a version whose later steps it does not need: the last one fails.
        db.execute("ALTER TABLE pastes ADD COLUMN large_content BLOB")
        db.execute("PRAGMA user_version = 2")
    before = sqlite_layout(path)
    s = Server(env={"VORLANE_DB": str(path)}, workdir=str(tmp_path))
    s.spawn()
    assert s.proc.wait(timeout=20) != 0
    assert "schema migration to version 6" in s.read_log(), s.read_log()
    s.stop()
    assert sqlite_layout(path) == before
    assert "idx_pastes_can" not in before[1] and before[2] == 2


def test_a_read_only_file_of_the_last_unversioned_layout_is_refused_untouched():
    """The last layout written without a version still lacks the listed index's newer condition,
    which only a write can add: a file the server may not write is refused, naming the step,
    rather than served with a listing that would show burn and protected pastes."""
    if os.geteuid() == 0 and not unprivileged_user_can_run_the_binary():
        pytest.skip("running as root, and the binary is not reachable for an unprivileged user")
    folder = tempfile.mkdtemp(prefix="vorlane-test-")  # open to the unprivileged user
    path = os.path.join(folder, "ro.db")
    with sqlite3.connect(path) as db:
        db.executescript(SQLITE_LAYOUTS[-1].read_text())
        db.execute("PRAGMA journal_mode=WAL")
    before = sqlite_layout(path)
    os.chmod(path, 0o444)
    os.chmod(folder, 0o777)
    s = Server(env={"VORLANE_DB": path}, workdir=folder,
               uid=NOBODY if os.geteuid() == 0 else None)
    s.spawn()
    assert s.proc.wait(timeout=20) != 0
    # The first step past the saved layout is the one that needs to write.
    step = int(SQLITE_LAYOUTS[-1].name.split("-")[1]) + 1
    assert f"schema migration to version {step}" in s.read_log(), s.read_log()
    s.stop()
    assert sqlite_layout(path) == before
