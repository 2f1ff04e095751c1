#!/bin/bash
# Runs inside the Debian container as root; /pkg/pellora-agent.deb is the package under test.
set -uo pipefail
DEB=/pkg/pellora-agent.deb
ENV_FILE=/etc/pellora/agent.env
UNIT=/usr/lib/systemd/system/pellora-agent.service
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() { # expect WHAT COMMAND...
  local what="$1"; shift
  "$@" >/tmp/out 2>&1 || { fail "$what"; sed 's/^/    /' /tmp/out | tail -20; }
}
mode_owner() { stat -c '%a %U:%G' "$1" 2>/dev/null; }

# The engine's group exists before the package comes (as with Docker installed).
groupadd --system docker

expect "dpkg -i" dpkg -i "$DEB"

for f in /usr/bin/pellora-agent "$UNIT" /usr/libexec/pellora-agent/pellora-agent-service \
  /usr/share/pellora-agent/agent.env /usr/share/man/man1/pellora-agent.1 /usr/share/doc/pellora-agent/README.md; do
  [[ -f "$f" ]] || fail "$f is missing"
done
# What the unit names exists: the agent, the helper, the user.
for exe in $(sed -n 's/^Exec\(Start\|Condition\)=\([^ ]*\).*/\2/p' "$UNIT"); do
  [[ -x "$exe" ]] || fail "the unit runs $exe, which is not installed"
done
getent passwd pellora-agent >/dev/null || fail "no user pellora-agent"
[[ "$(getent passwd pellora-agent | cut -d: -f6)" == /var/lib/pellora-agent ]] || fail "home of pellora-agent is not its state directory"
[[ "$(getent passwd pellora-agent | cut -d: -f7)" == */nologin ]] || fail "pellora-agent has a login shell"
id -nG pellora-agent | grep -qw docker || fail "pellora-agent is not in the docker group: $(id -nG pellora-agent)"
[[ "$(mode_owner /var/lib/pellora-agent)" == "750 pellora-agent:pellora-agent" ]] || fail "state directory: $(mode_owner /var/lib/pellora-agent)"
[[ "$(mode_owner "$ENV_FILE")" == "600 root:root" ]] || fail "$ENV_FILE: $(mode_owner "$ENV_FILE")"
cmp -s "$ENV_FILE" /usr/share/pellora-agent/agent.env || fail "$ENV_FILE is not the template"

expect "pellora-agent -h" /usr/bin/pellora-agent -h
grep -q -- "-headless" /tmp/out || fail "pellora-agent -h does not list -headless"
expect "man page" man -l /usr/share/man/man1/pellora-agent.1

# The unit as systemd reads it: no warnings at all.
systemd-analyze verify "$UNIT" >/tmp/verify 2>&1 || fail "systemd-analyze verify failed"
if grep -v '^$' /tmp/verify | grep -q .; then
  fail "systemd-analyze verify warned:"
  sed 's/^/    /' /tmp/verify
fi

# An upgrade to a newer version keeps the configuration and its mode.
printf 'CONTROLPLANE_URL=https://cp.example\nRUNNER_CONTROLPLANE_TOKEN=upgrade-keeps-this\n' >"$ENV_FILE"
chmod 600 "$ENV_FILE"
before="$(sha256sum "$ENV_FILE")"
rm -rf /tmp/up && dpkg-deb -R "$DEB" /tmp/up && sed -i 's/^Version: .*/&+1/' /tmp/up/DEBIAN/control &&
  dpkg-deb -b /tmp/up /tmp/up.deb >/dev/null || fail "could not make the newer package"
expect "dpkg -i (upgrade)" dpkg -i /tmp/up.deb
dpkg-query -W -f='${Version}' pellora-agent | grep -q '+1$' || fail "the upgrade did not install"
[[ "$(sha256sum "$ENV_FILE")" == "$before" ]] || fail "the upgrade changed $ENV_FILE"
[[ "$(mode_owner "$ENV_FILE")" == "600 root:root" ]] || fail "after the upgrade $ENV_FILE: $(mode_owner "$ENV_FILE")"

# Removal keeps the configuration; purge takes it and the state.
touch /var/lib/pellora-agent/agent-desktop-state.json
expect "dpkg -r" dpkg -r pellora-agent
[[ ! -e /usr/bin/pellora-agent && ! -e "$UNIT" ]] || fail "removal left the program or the unit"
[[ "$(sha256sum "$ENV_FILE" 2>/dev/null)" == "$before" ]] || fail "removal did not keep $ENV_FILE"
[[ -d /var/lib/pellora-agent ]] || fail "removal took the state directory"
expect "dpkg -P" dpkg -P pellora-agent
[[ ! -e "$ENV_FILE" && ! -e /etc/pellora ]] || fail "purge left /etc/pellora"
[[ ! -e /var/lib/pellora-agent ]] || fail "purge left /var/lib/pellora-agent"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "dpkg: ok"
