#!/usr/bin/env bash
# The Debian packages installed as an administrator installs them, in a
# throwaway copy of this machine's system, and the service started by systemd:
#   systemd-check.sh DEB-DIR
# DEB-DIR holds the four packages (scripts/package-build.sh --deb). The copy is
# an overlay over / whose changes live in memory, so nothing of this machine
# changes. In it: `apt-get install ./*.deb`, the example
# configuration put in place with its files as the service README says, then
# systemd boots the copy as a container (systemd-nspawn, its own network) and
# the check requires that
#   - the unit is active, its process runs as the quv-signing user, the audit
#     log folder is the service user's;
#   - quv-sign signs through the service (mode 3) and openssl verifies it, with
#     one audit line for the request, whose chain audit-verify accepts;
#   - installed quv-sign signs with a local key too;
#   - systemctl stop ends it cleanly.
# Needs root, overlayfs and systemd-nspawn (package systemd-container). Where
# one of them is missing, or systemd does not come up in a container here, it
# says so and exits 0 ("skipped"); any other failure exits 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=${1:?usage: systemd-check.sh DEB-DIR}
debs=$(cd "$debs" && pwd)
skip() { echo "   skipped: $*"; exit 0; }
fail() { echo "systemd-check: FAILED $*" >&2; failed=1; }
failed=0

[ "$(id -u)" -eq 0 ] || skip "not root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"
ls "$debs"/*.deb >/dev/null 2>&1 || { echo "systemd-check: no packages in $debs" >&2; exit 1; }

top=$(mktemp -d)
container=""
# Ends the container: SIGTERM asks systemd-nspawn to shut the system down,
# SIGKILL after ten seconds.
stop_container() {
  kill "$container" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$container" 2>/dev/null || break
    sleep 0.2
  done
  kill -9 "$container" 2>/dev/null || true
  wait "$container" 2>/dev/null || true
  container=""
}
cleanup() {
  if [ -n "$container" ]; then
    stop_container
  fi
  for mount in "$top/root/proc" "$top/root/dev" "$top/root" "$top"; do
    mountpoint -q "$mount" && umount -l "$mount"
  done
  rm -rf "$top"
}
trap cleanup EXIT

# The overlay's upper layer on a file system of its own (a tmpfs), apart from
# the lower one. The folders that systemd-nspawn and the kernel fill in start
# empty (opaque) instead of showing what lies under this machine's mounts.
mount -t tmpfs -o size=1g,mode=0755 quv-systemd-check "$top" 2>/dev/null || skip "cannot mount a tmpfs"
mkdir -p "$top/upper" "$top/work" "$top/root"
python3 - "$top/upper" <<'PY' || skip "the file system takes no overlay attributes"
import os, sys
for name in ("dev", "proc", "sys", "run", "tmp"):
    path = os.path.join(sys.argv[1], name)
    os.makedirs(path, exist_ok=True)
    os.setxattr(path, "trusted.overlay.opaque", b"y")
PY
mount -t overlay quv-systemd-check -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" \
  2>/dev/null || skip "cannot mount an overlay of /"
root=$top/root
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

echo "-- apt-get install ./*.deb in a throwaway copy of the system"
mkdir -p "$root/tmp/debs"
cp "$debs"/*.deb "$root/tmp/debs/"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# Installed over any earlier version the copy may hold.
if ! in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --reinstall /tmp/debs/*.deb' >"$top/apt.log" 2>&1; then
  echo "systemd-check: FAILED apt-get install:" >&2
  tail -30 "$top/apt.log" >&2
  exit 1
fi
grep -E '^(Setting up|Unpacking) ' "$top/apt.log" | sed 's/^/   /'
in_root getent passwd quv-signing >/dev/null || fail "the package made no quv-signing user"
[ -L "$root/etc/systemd/system/multi-user.target.wants/quv-signing-service.service" ] \
  || fail "the unit is not enabled"

# The configuration as an administrator writes it: the example, with the
# files it names next to it, readable by the service's group only.
etc=$root/etc/quv-signing-service
if ! bash "$here/example-service-files.sh" "$etc" "$root/root/client" >"$top/files.log" 2>&1; then
  echo "systemd-check: FAILED making the service's files:" >&2
  cat "$top/files.log" >&2
  exit 1
fi
mv "$etc/ca.key" "$top/ca.key"  # the CA's key stays outside
cp "$root/usr/share/doc/quv-signing-service/examples/service.json" "$etc/service.json"
in_root sh -c 'chown root:quv-signing /etc/quv-signing-service/* && chmod 0640 /etc/quv-signing-service/*'
if ! out=$(in_root quv-signing-service --check-config /etc/quv-signing-service/service.json 2>&1); then
  fail "--check-config on the installed example: $out"
fi
umount -l "$root/dev"
umount "$root/proc"
cat >"$root/root/client/client.json" <<'JSON'
{"service": "https://127.0.0.1:8443", "caFile": "/root/client/service-ca.pem",
 "connectTimeoutMs": 2000, "timeoutMs": 10000}
JSON
head -c 3000 /dev/urandom >"$root/root/client/data.bin"

echo "-- systemd boots the copy (systemd-nspawn, a network of its own)"
systemd-nspawn --quiet -D "$root" --boot --private-network --register=no --keep-unit \
  --link-journal=no --console=pipe --machine=quv-systemd-check >"$top/boot.log" 2>&1 </dev/null &
container=$!
manager=""
for _ in $(seq 1 300); do
  kill -0 "$container" 2>/dev/null || break
  # The container's first process is the manager.
  child=$(pgrep -P "$container" | head -n 1 || true)
  state=""
  [ -z "$child" ] || state=$(nsenter -t "$child" -a systemctl is-system-running 2>/dev/null || true)
  case $state in
    initializing | starting | running | degraded) manager=$child; break ;;
  esac
  sleep 0.2
done
[ -n "$manager" ] || skip "systemd does not come up in a container here: $(tail -5 "$top/boot.log" | tr '\n' ' ')"
inside() { nsenter -t "$manager" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
# Until start-up has finished (bounded: a unit that hangs fails the check below).
timeout 120 nsenter -t "$manager" -a systemctl is-system-running --wait >/dev/null 2>&1 || true

active=$(inside systemctl is-active quv-signing-service || true)
if [ "$active" = active ]; then
  main=$(inside systemctl show -P MainPID quv-signing-service)
  user=$(inside ps -o user= -p "$main" | tr -d ' ')
  echo "   quv-signing-service.service: active, process $main as $user"
  [ "$user" = quv-signing ] || fail "the service runs as $user"
  logs=$(inside stat -c '%U %a' /var/log/quv-signing-service)
  [ "$logs" = "quv-signing 750" ] || fail "/var/log/quv-signing-service is $logs"
else
  fail "quv-signing-service.service is $active:"
  inside journalctl -u quv-signing-service --no-pager -n 30 >&2 || true
fi

if [ "$active" = active ]; then
  # The service listens once it has checked its keys; a few tries.
  signed=""
  for _ in $(seq 1 50); do
    if inside sh -c 'cd /root/client && quv-sign sign data.bin -o data.sig --service-hexid 0123456789abcdef01234567 \
        --spid 7 --keyid 3 --client-config client.json --client-cert client-credentials.pem' >"$top/sign.log" 2>&1; then
      signed=1
      break
    fi
    sleep 0.2
  done
  if [ -z "$signed" ]; then
    fail "quv-sign through the service: $(cat "$top/sign.log")"
  elif openssl dgst -sha256 -verify "$root/root/client/signing-7-3.pub.pem" \
      -signature "$root/root/client/data.sig" "$root/root/client/data.bin" >/dev/null; then
    echo "   quv-sign signed through the service; openssl verifies the signature"
  else
    fail "the service's signature does not verify"
  fi
  lines=$(inside grep -c 'hexId=0123456789abcdef01234567' /var/log/quv-signing-service/audit.log || true)
  [ "${lines:-0}" -ge 1 ] || fail "no audit line for the request: $(inside cat /var/log/quv-signing-service/audit.log)"
  if out=$(inside quv-signing-service audit-verify /var/log/quv-signing-service/audit.log 2>&1); then
    echo "   the audit log has the request's line, and audit-verify accepts it: $out"
  else
    fail "audit-verify: $out"
  fi
  if inside systemctl stop quv-signing-service && \
      [ "$(inside systemctl show -P Result quv-signing-service)" = success ]; then
    echo "   systemctl stop: ended cleanly"
  else
    fail "systemctl stop: $(inside systemctl status quv-signing-service --no-pager 2>&1 | tail -5)"
  fi
fi

if inside sh -c 'cd /tmp && quv-sign keygen -o key.pem --pubout pub.pem && quv-sign sign /etc/os-release -o os.sig --key key.pem &&
    openssl dgst -sha256 -verify pub.pem -signature os.sig /etc/os-release' >"$top/local.log" 2>&1; then
  echo "   installed quv-sign signs with a local key; openssl verifies it"
else
  fail "installed quv-sign with a local key: $(cat "$top/local.log")"
fi
stop_container

[ "$failed" -eq 0 ] || exit 1
