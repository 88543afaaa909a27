"""Start-up: settings, fatal paths and the schema, through the real binary."""

import os
import re
import socket
import sqlite3
import subprocess

import pytest

from conftest import BIN, Server

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def run_to_exit(env, cwd):
    full = dict(os.environ)
    full.update(env)
    p = subprocess.run([BIN], env=full, cwd=cwd, capture_output=True, timeout=30)
    return p.returncode, p.stderr.decode().splitlines()


def messages(lines):
    out = []
    for l in lines:
        m = LOG_LINE.match(l)
        assert m, l
        out.append(m.group(1))
    return out


def test_database_in_missing_directory_is_fatal_before_listening(tmp_path):
    db = tmp_path / "no" / "such" / "x.db"
    code, lines = run_to_exit({"VORLANE_DB": str(db), "VORLANE_ADDR": "127.0.0.1:0"}, tmp_path)
    assert code == 1
    msgs = messages(lines)
    assert msgs == [f"{db}: unable to open database file (14): directory does not exist"]


def test_port_in_use_logs_listening_then_bind_error(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        addr = f"127.0.0.1:{s.getsockname()[1]}"
        code, lines = run_to_exit({"VORLANE_DB": str(tmp_path / "x.db"), "VORLANE_ADDR": addr},
                                  tmp_path)
    assert code == 1
    msgs = messages(lines)
    assert msgs == [f"vorlane listening on {addr}",
                    f"listen tcp {addr}: bind: address already in use"]


def test_bad_address_is_fatal_after_the_listening_line(tmp_path):
    code, lines = run_to_exit({"VORLANE_DB": str(tmp_path / "x.db"), "VORLANE_ADDR": "nonsense"},
                              tmp_path)
    assert code == 1
    msgs = messages(lines)
    assert msgs[0] == "vorlane listening on nonsense"
    assert "missing port" in msgs[1]


def test_default_database_file_is_in_the_working_directory(make_server, tmp_path):
    s = make_server(workdir=str(tmp_path))
    del s.env["VORLANE_DB"]
    s.start()
    assert (tmp_path / "vorlane.db").exists()


def schema(path):
    with sqlite3.connect(path) as db:
        tables = {r[0]: r[1] for r in db.execute(
            "SELECT name, sql FROM sqlite_master WHERE type='table'")}
        indexes = {r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")}
        cols = [r[1] for r in db.execute("PRAGMA table_info(pastes)")]
        mode = db.execute("PRAGMA journal_mode").fetchone()[0]
    return tables, indexes, cols, mode


@pytest.mark.sqlite_only
def test_new_database_gets_schema_and_restart_changes_nothing(make_server):
    s = make_server().start()
    s.stop()
    tables, indexes, cols, mode = schema(s.db_path)
    assert set(tables) == {"pastes", "paste_cans", "api_keys", "api_key_usage", "gone_rows",
                           "settings", "bans", "audit", "takedowns", "blocked_hashes", "reports"}
    assert indexes == {"idx_pastes_visibility_created", "idx_pastes_expires", "idx_pastes_deleted",
                       "idx_pastes_can", "idx_pastes_listed", "idx_cans_pending",
                       "idx_pastes_creator", "idx_cans_creator"}
    assert cols == ["id", "custom_slug", "content", "content_type", "language", "title",
                    "password_hash", "expires_at", "burn_after_read", "visibility", "can_id",
                    "created_at", "deleted_at", "view_count", "deletion_token", "creator_network",
                    "large_content"]
    assert mode == "wal"
    again = make_server(workdir=s.dir).start()
    again.stop()
    assert schema(s.db_path) == (tables, indexes, cols, mode)


@pytest.mark.sqlite_only
def test_old_database_without_deletion_token_gains_the_column(make_server, tmp_path):
    """A file from before deletion tokens and cans written in steps gains their columns (the
    content of an item written in steps last, where its zeroblob must be) and keeps its can."""
    path = tmp_path / "test.db"
    with sqlite3.connect(path) as db:
        db.execute("""CREATE TABLE pastes (id TEXT PRIMARY KEY, custom_slug TEXT UNIQUE,
            content TEXT NOT NULL, content_type TEXT NOT NULL DEFAULT 'text/plain', language TEXT,
            title TEXT, password_hash TEXT, expires_at INTEGER, burn_after_read INTEGER DEFAULT 0,
            visibility TEXT NOT NULL DEFAULT 'public', can_id TEXT, created_at INTEGER NOT NULL,
            deleted_at INTEGER, view_count INTEGER NOT NULL DEFAULT 0)""")
        db.execute("""CREATE TABLE paste_cans (id TEXT PRIMARY KEY, title TEXT, description TEXT,
            visibility TEXT NOT NULL DEFAULT 'public', password_hash TEXT,
            created_at INTEGER NOT NULL, deleted_at INTEGER, expires_at INTEGER)""")
        db.execute("INSERT INTO pastes (id, content, created_at) VALUES ('old123', 'hi', 1)")
        db.execute("INSERT INTO paste_cans (id, created_at) VALUES ('ddcan234', 1)")
        db.execute("INSERT INTO pastes (id, content, visibility, can_id, created_at) "
                   "VALUES ('item12', 'in a can', 'unlisted', 'ddcan234', 1)")
    s = make_server(workdir=str(tmp_path)).start()
    status, _, can = s.json("GET", "/api/cans/ddcan234")
    assert status == 200 and [i["id"] for i in can["items"]] == ["item12"]
    assert s.request("GET", "/api/cans/ddcan234/items/item12")[::2] == (200, b"in a can")
    s.stop()
    with sqlite3.connect(path) as db:
        cols = [r[1] for r in db.execute("PRAGMA table_info(pastes)")]
        can_cols = [r[1] for r in db.execute("PRAGMA table_info(paste_cans)")]
        token = db.execute("SELECT deletion_token FROM pastes WHERE id='old123'").fetchone()[0]
    assert cols[-3:] == ["deletion_token", "creator_network", "large_content"]
    assert can_cols[-3:] == ["pending_at", "deletion_token", "creator_network"]
    assert token is None
