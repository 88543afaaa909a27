#!/usr/bin/env bash
# Builds the Debian package in a clean copy of the sources (build-deb.sh), installs it into this
# machine with dpkg, checks what it installed and that the installed binary runs, and purges it
# again, leaving the machine as it was.
#   packaging/test-deb.sh OUTDIR [JOBS]
# Needs root, or sudo without a password; without either it says so and passes, skipped. It also
# refuses to run where a vorlane package is installed already, which it would replace and remove.
# Every step is bounded in time; the server it starts listens on loopback and is stopped by PID.
set -euo pipefail
out=${1:?usage: test-deb.sh OUTDIR [JOBS]}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! sudo -n true 2>/dev/null; then
    echo "test-deb: SKIPPED: installing a package needs root or password-less sudo"
    exit 0
  fi
  sudo=(sudo -n)
fi
if dpkg-query -W -f='${Status}' vorlane 2>/dev/null | grep -q 'installed'; then
  echo "test-deb: SKIPPED: a vorlane package is installed on this machine; the test would replace" \
    "and remove it"
  exit 0
fi

start=$(date +%s)
timeout 1800 bash "$here/build-deb.sh" "$out" "$jobs"
deb=$(ls "$out"/vorlane_*_*.deb)

work=$(mktemp -d)
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  "${sudo[@]}" dpkg --purge vorlane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "test-deb: FAILED: $*" >&2; exit 1; }

timeout 120 "${sudo[@]}" dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for f in /usr/bin/vorlane /usr/share/man/man8/vorlane.8.gz /lib/systemd/system/vorlane.service \
  /etc/default/vorlane /usr/share/doc/vorlane/copyright /usr/share/doc/vorlane/openapi.yaml; do
  [[ -e "$f" ]] || fail "$f not installed"
done
dpkg-query -L vorlane | grep -qx /usr/bin/vorlane || fail "dpkg does not list /usr/bin/vorlane"
dpkg-query -W -f='${Conffiles}\n' vorlane | grep -q '^ /etc/default/vorlane ' ||
  fail "/etc/default/vorlane is not a conffile"

version=$(timeout 10 /usr/bin/vorlane --version) || fail "vorlane --version"
[[ "$version" == "vorlane $(dpkg-query -W -f='${Version}' vorlane)" ]] ||
  fail "--version says '$version'"
zcat /usr/share/man/man8/vorlane.8.gz | grep -q '^\.B VORLANE_DB$' || fail "man page lacks VORLANE_DB"
if command -v systemd-analyze >/dev/null; then
  timeout 60 systemd-analyze verify /lib/systemd/system/vorlane.service || fail "systemd-analyze verify"
fi

# A database for `check` to judge: the installed server makes one, answers a create, and stops
# in order at SIGTERM.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VORLANE_ADDR=127.0.0.1:$port VORLANE_DB=$work/v.db /usr/bin/vorlane >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/api/health" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null -H 'Content-Type: application/json' --max-time 10 \
  -d '{"content":"installed"}' "http://127.0.0.1:$port/api/pastes" || fail "create on the installed server"
kill -TERM "$server"
timeout 30 tail --pid="$server" -f /dev/null || fail "server did not stop"
wait "$server" || fail "server stopped with status $?: $(cat "$work/server.log")"
server=
check=$(VORLANE_DB=$work/v.db timeout 60 /usr/bin/vorlane check) || fail "vorlane check: $check"
[[ "$check" == ok ]] || fail "vorlane check says '$check'"

timeout 120 "${sudo[@]}" dpkg --purge vorlane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
for f in /usr/bin/vorlane /lib/systemd/system/vorlane.service /etc/default/vorlane; do
  [[ ! -e "$f" ]] || fail "$f left after purge"
done
echo "test-deb: passed ($deb installed, checked and purged; $(($(date +%s) - start)) s in all)"
