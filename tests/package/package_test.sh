#!/usr/bin/env bash
# The Debian package as an operator installs it: cpack builds it from the build folder, it is
# unpacked into a throw-away root (dpkg-deb -x), and the test checks where everything lands,
# that the secrets file is root's alone, that the unit passes systemd-analyze verify, that the
# installed tool runs, and that the start wrapper hands the secrets over as environment
# variables with their dotted names.
#
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gb-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

command -v dpkg-deb >/dev/null || fail "dpkg-deb missing"
if ! command -v systemd-analyze >/dev/null; then
    echo "package_test: systemd-analyze missing (apt-get install systemd); skipped"
    exit 77
fi

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log" >&2
    fail "cpack failed"
}
deb=$(ls "$tmp"/out/gb28181-driver_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || fail "no package built"

# Control fields: the name, the version of the program and the shared-library dependencies.
info=$(dpkg-deb -f "$deb" Package Version Depends)
grep -qx "Package: gb28181-driver" <<<"$info" || fail "package name: $info"
grep -q "^Depends: .*libmosquitto1" <<<"$info" || fail "no library dependencies: $info"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$tmp/conffiles"
grep -qx /etc/gb28181-driver/etc/config.yaml "$tmp/conffiles" || fail "config.yaml not a conffile"
grep -qx /etc/gb28181-driver/secrets.env "$tmp/conffiles" || fail "secrets.env not a conffile"

# Owners and modes as the archive carries them: the secrets file is root's, mode 0600.
listing=$(dpkg-deb -c "$deb")
grep -Eq '^-rw------- root/root .* \./etc/gb28181-driver/secrets\.env$' <<<"$listing" ||
    fail "secrets.env is not root-only: $(grep secrets <<<"$listing")"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/gb28181-driver$' <<<"$listing" ||
    fail "the driver is not an executable of root"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/gb28181-driver usr/bin/gb28181-ptz etc/gb28181-driver/etc/config.yaml \
    etc/gb28181-driver/secrets.env usr/lib/gb28181-driver/start-driver \
    usr/lib/systemd/system/gb28181-driver.service usr/share/doc/gb28181-driver/operator-guide.md; do
    [[ -e $root/$f ]] || fail "missing /$f"
done

# The unit as systemd reads it, against the unpacked root (ExecStart must exist there). The
# units it orders itself against come from this machine's systemd, as on an installed system.
unit=$root/usr/lib/systemd/system/gb28181-driver.service
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
if ! systemd-analyze verify --root="$root" --man=no gb28181-driver.service >"$tmp/verify.log" 2>&1; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify refused the unit"
fi
# A sound unit verifies silently; anything printed (an unknown key "ignoring", a bad value) is a
# fault that systemd would otherwise skip quietly.
if grep -q . "$tmp/verify.log"; then
    cat "$tmp/verify.log" >&2
    fail "systemd-analyze verify complained"
fi
grep -qx "WorkingDirectory=/etc/gb28181-driver" "$unit" || fail "working folder"
grep -qx "Restart=on-failure" "$unit" || fail "no restart on failure"
grep -qx "ExecStart=/usr/lib/gb28181-driver/start-driver" "$unit" || fail "ExecStart"
# Readiness and the watchdog: the wrapper execs the driver, so the main process sends them.
grep -qx "Type=notify" "$unit" || fail "not Type=notify"
grep -qE "^WatchdogSec=[1-9][0-9]*$" "$unit" || fail "no WatchdogSec"

# The installed tool runs from the package as built.
out=$("$root/usr/bin/gb28181-ptz" encode cameraUp 5)
[[ $out == a50f01087d7d00b7 ]] || fail "gb28181-ptz encode gave: $out"

# The wrapper: with a credential, every KEY=value line (dotted names included, comments and
# blank lines skipped) reaches the program's environment; without one it starts it plainly.
cat >"$tmp/secrets" <<'SECRETS'
# comment
CREDENTIALS.SK=s3cr=et

MQTT.PASSWORD=pw with spaces
SECRETS
sed "s|/usr/bin/gb28181-driver|/usr/bin/env|g" "$root/usr/lib/gb28181-driver/start-driver" \
    >"$tmp/start"
env_out=$(mkdir -p "$tmp/cred" && cp "$tmp/secrets" "$tmp/cred/secrets" &&
    CREDENTIALS_DIRECTORY=$tmp/cred sh "$tmp/start")
grep -qx "CREDENTIALS.SK=s3cr=et" <<<"$env_out" || fail "secret with '=' not passed: $env_out"
grep -qx "MQTT.PASSWORD=pw with spaces" <<<"$env_out" || fail "secret with spaces not passed"
grep -q "^# comment" <<<"$env_out" && fail "comment line passed as a variable"
env -u CREDENTIALS_DIRECTORY sh "$tmp/start" >/dev/null || fail "wrapper without credentials"
echo "package_test: $(basename "$deb") ok"
