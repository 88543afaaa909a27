"""The listen address: bad ports end the start, port 0 is named once bound. Through the binary."""

import http.client
import os
import re
import subprocess
import time

import pytest

from conftest import BIN
from test_startup import messages, run_to_exit


@pytest.mark.parametrize("addr,error", [
    ("127.0.0.1:99999", 'invalid port "99999"'),
    ("127.0.0.1:65536", 'invalid port "65536"'),
    ("127.0.0.1:-1", 'invalid port "-1"'),
    ("127.0.0.1:abc", 'unknown port "abc"'),
])
def test_bad_port_is_fatal_after_the_listening_line(tmp_path, addr, error):
    code, lines = run_to_exit({"VORLANE_DB": str(tmp_path / "x.db"), "VORLANE_ADDR": addr},
                              tmp_path)
    assert code == 1
    msgs = messages(lines)
    assert len(msgs) == 2, msgs
    assert msgs[0] == f"vorlane listening on {addr}"
    assert msgs[1].startswith(f"listen tcp {addr}: {error}")


def test_port_zero_logs_the_port_bound_and_answers_there(tmp_path):
    env = dict(os.environ, VORLANE_DB=str(tmp_path / "x.db"), VORLANE_ADDR="127.0.0.1:0")
    with open(tmp_path / "log", "wb") as log:
        proc = subprocess.Popen([BIN], env=env, cwd=tmp_path, stdout=log,
                                stderr=subprocess.STDOUT)
    try:
        port = None
        deadline = time.time() + 20
        while port is None and time.time() < deadline and proc.poll() is None:
            m = re.search(r"vorlane listening on 127\.0\.0\.1:(\d+)\n",
                          (tmp_path / "log").read_text())
            port = int(m.group(1)) if m else time.sleep(0.02)
        assert port, (tmp_path / "log").read_text()
        assert port != 0
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/api/public")
        assert conn.getresponse().status == 200
        conn.close()
        assert len(messages((tmp_path / "log").read_text().splitlines())) == 1
    finally:
        proc.terminate()
        proc.wait(timeout=10)
