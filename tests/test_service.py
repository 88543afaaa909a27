"""Running as a system service: the readiness protocol the systemd unit relies on, the unit file
as systemd-analyze judges it, and the manual page, which must describe what the binary reads."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

import pytest

from conftest import BIN

SOURCE = os.environ.get("VORLANE_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..")
UNIT = os.path.join(SOURCE, "packaging", "vorlane.service")
MAN_PAGE = os.path.join(os.path.dirname(BIN), "vorlane.8")


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_ready_once_listening_and_stopping_at_sigterm(make_server, tmp_path, abstract):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if abstract:
        name = f"@vorlane-test-{os.getpid()}-{id(sock)}"
        sock.bind("\0" + name[1:])
    else:
        name = str(tmp_path / "notify")
        sock.bind(name)
    sock.settimeout(20)
    with sock:
        s = make_server(env={"NOTIFY_SOCKET": name})
        s.spawn()
        assert sock.recv(4096) == b"READY=1"
        # Ready means listening: the first connection is accepted with no retry.
        status, _, _ = s.request("GET", "/api/health")
        assert status == 200
        s.proc.send_signal(signal.SIGTERM)
        assert sock.recv(4096) == b"STOPPING=1"
        assert s.proc.wait(timeout=20) == 0


def test_no_notify_socket_and_a_dead_one_change_nothing(make_server, tmp_path):
    for env in [{}, {"NOTIFY_SOCKET": str(tmp_path / "nobody-listens")}]:
        s = make_server(env=env).start()
        assert s.request("GET", "/api/health")[0] == 200
        s.proc.terminate()
        assert s.proc.wait(timeout=20) == 0


def analyze(*args, env=None):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed (Debian: systemd; make deps installs it)")
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60,
                          env=env)


def test_unit_verifies_clean(tmp_path):
    # The unit as installed names /usr/bin/vorlane and man:vorlane(8); point both at this build.
    with open(UNIT) as f:
        unit = f.read().replace("ExecStart=/usr/bin/vorlane", f"ExecStart={os.path.abspath(BIN)}")
    (tmp_path / "vorlane.service").write_text(unit)
    os.makedirs(tmp_path / "man" / "man8")
    shutil.copy(MAN_PAGE, tmp_path / "man" / "man8" / "vorlane.8")
    env = dict(os.environ, MANPATH=str(tmp_path / "man"))
    p = analyze("verify", str(tmp_path / "vorlane.service"), env=env)
    assert p.returncode == 0 and p.stdout + p.stderr == "", p.stdout + p.stderr


def test_unit_exposure_below_two():
    p = analyze("security", "--offline=yes", "--no-pager", UNIT)
    assert p.returncode == 0, p.stderr
    m = re.search(r"Overall exposure level for vorlane\.service: (\d+\.\d+)", p.stdout)
    assert m, p.stdout[-500:]
    assert float(m.group(1)) < 2.0, p.stdout


def source_settings():
    """Every VORLANE_* variable named in a string literal of the server's sources, which is how
    each is read, and every other variable read by name with getenv; the tables that describe
    them (the settings table in app/config.h, the rest of help in app/usage.cpp) are left out,
    being what is checked."""
    names = set()
    src = os.path.join(SOURCE, "src")
    for root, _, files in os.walk(src):
        for f in files:
            if f.endswith(("_test.cpp", "usage.cpp", "config.h")) or not f.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(root, f), encoding="utf-8") as fh:
                text = fh.read()
                names.update(re.findall(r'"(VORLANE_[A-Z0-9_]+)"', text))
                names.update(re.findall(r'getenv\("([A-Z0-9_]+)"\)', text))
    return names


def test_help_and_manual_agree_on_every_setting_and_command():
    help_text = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=10).stdout
    with open(MAN_PAGE) as f:
        page = f.read()
    read = source_settings()
    assert {"VORLANE_DB", "VORLANE_GIT_URL", "TMPDIR", "NOTIFY_SOCKET"} <= read
    in_help = set(re.findall(r"^  ([A-Z][A-Z0-9_]+)(?: |$)", help_text, re.M))
    in_page = set(re.findall(r"^\.B ([A-Z][A-Z0-9_]+)$", page, re.M))
    assert {"TMPDIR", "NOTIFY_SOCKET"} <= in_help
    assert read <= in_help, read - in_help
    assert in_help == in_page
    commands = re.search(r"^Commands:\n(.*?)\n\n", help_text, re.M | re.S).group(1)
    names = [line.split()[0] for line in commands.splitlines() if line.startswith("  ") and
             not line.startswith("   ")]
    assert "check" in names and "--help" in names
    page_commands = [n.replace("\\-", "-") for n in re.findall(r"^\\fB(.*?)\\fR", page, re.M)]
    assert names == page_commands
    for section in ["COMMANDS", "ENVIRONMENT", "SIGNALS", "FILES", "EXIT STATUS"]:
        assert f"\n.SH {section}\n" in page
    assert "SIGTERM" in page and "/var/lib/vorlane" in page


def test_manual_formats_without_warnings():
    if shutil.which("groff") is None:
        pytest.skip("groff not installed")
    p = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True,
                       timeout=30)
    assert p.returncode == 0 and p.stderr == "", p.stderr


def test_cmake_install_places_every_file(tmp_path):
    build = os.path.dirname(os.path.abspath(BIN))
    if shutil.which("cmake") is None or not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.skip("VORLANE_BIN is not in a CMake build tree")
    p = subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    for f in ["bin/vorlane", "share/man/man8/vorlane.8", "lib/systemd/system/vorlane.service",
              "share/doc/vorlane/vorlane.default", "share/doc/vorlane/openapi.yaml",
              "share/doc/vorlane/api.md"]:
        assert (tmp_path / f).is_file(), f
    assert os.access(tmp_path / "bin" / "vorlane", os.X_OK)
    installed = subprocess.run([str(tmp_path / "bin" / "vorlane"), "--version"],
                               capture_output=True, text=True, timeout=10)
    assert installed.returncode == 0 and installed.stdout.startswith("vorlane ")
