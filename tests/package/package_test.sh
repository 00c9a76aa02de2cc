#!/usr/bin/env bash
# The Debian package as an operator installs it: cpack builds it from the build folder, lintian
# judges it, it is unpacked into a throw-away root (dpkg-deb -x), and the test checks where
# everything lands, that the secrets file is root's alone, that both programs carry the
# distribution hardening, that the manual pages say what --help says, that the unit passes
# systemd-analyze verify and rates OK in systemd-analyze security, that the installed tool runs,
# and that the start wrapper hands the secrets over as environment variables with their dotted
# names. (tests/package/boot_test.sh runs the unit under a real systemd.)
#
#   package_test.sh BUILD_DIR
# Skips (77) when systemd-analyze, lintian, readelf or man is missing (scripts/deps installs them).
set -euo pipefail

build=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gb-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

command -v dpkg-deb >/dev/null || fail "dpkg-deb missing"
for tool in systemd-analyze lintian readelf man; do
    if ! command -v "$tool" >/dev/null; then
        echo "package_test: $tool missing (scripts/deps installs it); skipped"
        exit 77
    fi
done

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
    cat "$tmp/cpack.log" >&2
    fail "cpack failed"
}
deb=$(ls "$tmp"/out/gb28181-driver_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || fail "no package built"

# lintian, pedantic tags included: every finding fails but those packaging/lintian-overrides
# declares (each with its reason), and so does an override that no longer matches, but for the
# one that only an -O3 build (scripts/package) matches.
lintian_status=0
lintian --pedantic --display-info --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 ||
    lintian_status=$?
findings=$(grep -E "^[EWIPXO]: " "$tmp/lintian.log" |
    grep -Ev "^I: [^ ]+ unused-override spelling-error-in-binary implemen implement " || true)
if ((lintian_status != 0)) || [[ -n $findings ]]; then
    cat "$tmp/lintian.log" >&2
    fail "lintian found the above"
fi

# Control fields: the name, the version of the program and the shared-library dependencies.
info=$(dpkg-deb -f "$deb" Package Version Depends)
grep -qx "Package: gb28181-driver" <<<"$info" || fail "package name: $info"
changelog=$(dpkg-parsechangelog -S Version \
    -l "$(dirname "${BASH_SOURCE[0]}")/../../packaging/changelog")
grep -qx "Version: $changelog" <<<"$info" || fail "packaging/changelog is at $changelog: $info"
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
    usr/lib/systemd/system/gb28181-driver.service usr/lib/systemd/system/gb28181-driver@.service \
    usr/share/doc/gb28181-driver/operator-guide.md usr/share/doc/gb28181-driver/README.md \
    usr/share/doc/gb28181-driver/copyright usr/share/doc/gb28181-driver/changelog.gz \
    usr/share/man/man1/gb28181-driver.1.gz usr/share/man/man1/gb28181-ptz.1.gz; do
    [[ -e $root/$f ]] || fail "missing /$f"
done
# The guide's table of installed files is the package's list of files, both ways.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
guide=$source_dir/docs/operator-guide.md
from_guide=$(awk '/^## Installing$/ {on = 1; next} /^## / {on = 0} on && /^\| `\//' "$guide" |
    cut -d'|' -f2 | grep -oE '`/[^`]+`' | tr -d '`' | sort -u)
from_package=$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort -u)
[[ $from_guide == "$from_package" ]] || fail "the guide's file table and the package differ:
$(diff <(echo "$from_guide") <(echo "$from_package"))"

# Hardening of both programs, as the ELF files carry it: position-independent, full RELRO with
# immediate binding, the stack protector and fortified libc calls linked in.
for program in gb28181-driver gb28181-ptz; do
    elf=$root/usr/bin/$program
    header=$(readelf -hW "$elf") segments=$(readelf -lW "$elf") dynamic=$(readelf -dW "$elf")
    grep -Eq "Type: +DYN" <<<"$header" || fail "$program is not position-independent"
    grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
    grep -Eq "FLAGS_1.*NOW" <<<"$dynamic" || fail "$program is not bound immediately"
    grep -Eq "FLAGS_1.*PIE" <<<"$dynamic" || fail "$program is not flagged PIE"
    syms=$(readelf --dyn-syms -W "$elf")
    grep -q " __stack_chk_fail" <<<"$syms" || fail "$program has no stack protector"
    grep -Eq " __[a-z0-9_]+_chk(@|$)" <<<"$syms" || fail "$program calls no fortified function"
done

# The manual pages: valid roff, and every option, command, action and exit status that --help
# names is in the page (and every option of the page's OPTIONS is one --help names).
page() { MANWIDTH=1000 man --no-hyphenation --no-justification -l "$1" 2>/dev/null; }
options() { grep -oE -- "(^|[^a-z-])--[a-z][a-z-]*" | grep -oE -- "--[a-z][a-z-]*" | sort -u; }
section() { awk -v s="$1" '/^[A-Z]/ {on = ($0 == s)} on'; }
for program in gb28181-driver gb28181-ptz; do
    man=$root/usr/share/man/man1/$program.1.gz
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' man --warnings -E UTF-8 -l "$man" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man $program warns: $warnings"
    text=$(page "$man")
    help=$("$root/usr/bin/$program" --help 2>&1 || true)
    [[ -n $help ]] || fail "$program --help printed nothing"
    # --help itself counts, whether or not the usage names it.
    from_help=$( (options <<<"$help" && echo --help) | sort -u)
    from_page=$(section OPTIONS <<<"$text" | options)
    [[ $from_help == "$from_page" ]] ||
        fail "$program: options of --help and of the manual page differ:
$(diff <(echo "$from_help") <(echo "$from_page"))"
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "$heading" <<<"$text" || fail "man $program has no $heading"
    done
done
driver_page=$(page "$root/usr/share/man/man1/gb28181-driver.1.gz")
ptz_page=$(page "$root/usr/share/man/man1/gb28181-ptz.1.gz")
ptz_help=$("$root/usr/bin/gb28181-ptz" --help)
# The driver's configuration keys (the defaults and every key its example configuration sets)
# each have an entry.
for key in project log.level host port credentials.ak credentials.sk driver.id driver.name \
    driver.distributed driver.sendMethod mqtt.host mqtt.port mqtt.username mqtt.password \
    rabbit.host rabbit.port metrics.listen; do
    section CONFIGURATION <<<"$driver_page" | grep -qF -- "$key" ||
        fail "man gb28181-driver: no key $key"
done
grep -A12 -x "EXIT STATUS" <<<"$driver_page" | grep -qE "^ +2$" ||
    fail "man gb28181-driver: no status 2"
# gb28181-ptz: the commands, actions and exit statuses its usage lists.
commands=$(sed -n 's/^  gb28181-ptz \([a-z]\+\) .*/\1/p' <<<"$ptz_help" | sort -u)
actions=$(sed -n '/^ACTION/,/case-sensitive/p' <<<"$ptz_help" |
    grep -oE "\b(camera|setCamera|delCamera)[A-Za-z]+")
statuses=$(sed -n 's/^exit status: //p' <<<"$ptz_help" | grep -oE "\b[0-9]+ ")
[[ $(wc -w <<<"$commands") -ge 3 && $(wc -w <<<"$actions") -ge 15 &&
    $(wc -w <<<"$statuses") -ge 3 ]] ||
    fail "gb28181-ptz --help no longer lists commands, actions and statuses as this test reads them"
for command in $commands; do
    grep -qE "^ +$command$" <<<"$ptz_page" || fail "man gb28181-ptz: no command $command"
done
for action in $actions; do
    section ARGUMENTS <<<"$ptz_page" | grep -qw "$action" || fail "man gb28181-ptz: no $action"
done
for status in $statuses; do
    section "EXIT STATUS" <<<"$ptz_page" | grep -qE "^ +$status$" ||
        fail "man gb28181-ptz: no status $status"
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
# The sandbox rates OK (2.0 or lower) in systemd's own judgement.
if ! systemd-analyze security --offline=true --root="$root" --threshold=20 \
    gb28181-driver.service >"$tmp/security.log" 2>&1; then
    grep -E "✗|Overall" "$tmp/security.log" >&2
    fail "systemd-analyze security rates the unit above 2.0"
fi
grep -qx "WorkingDirectory=/etc/gb28181-driver" "$unit" || fail "working folder"
# systemd's stop limit leaves the driver's own (app.hpp's stopLimit) room to log and exit 1,
# and the guide names both as they are.
driver_limit=$(sed -n 's/.*stopLimit{std::chrono::seconds(\([0-9]*\))}.*/\1/p' \
    "$source_dir/sdk/src/driver/app.hpp")
unit_limit=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
[[ -n $driver_limit && -n $unit_limit ]] ||
    fail "stop limits not found (driver: $driver_limit, unit: $unit_limit)"
((unit_limit >= driver_limit + 10)) ||
    fail "TimeoutStopSec=$unit_limit leaves the driver's ${driver_limit} s stop limit no room"
grep -q "TimeoutStopSec=$unit_limit" "$guide" ||
    fail "the guide does not say TimeoutStopSec=$unit_limit"
grep -q "停止超时(${driver_limit}s)" "$guide" ||
    fail "the guide does not name the driver's ${driver_limit} s limit"
grep -q "WatchdogSec=$(sed -n 's/^WatchdogSec=//p' "$unit")\b" "$guide" ||
    fail "the guide's WatchdogSec is not the unit's"
grep -qx "Restart=on-failure" "$unit" || fail "no restart on failure"
grep -qx "ExecStart=/usr/lib/gb28181-driver/start-driver" "$unit" || fail "ExecStart"
# Readiness and the watchdog: the wrapper execs the driver, so the main process sends them.
grep -qx "Type=notify" "$unit" || fail "not Type=notify"
grep -qE "^WatchdogSec=[1-9][0-9]*$" "$unit" || fail "no WatchdogSec"

# The template unit is the plain one but for the instance's folder, credential and description,
# and passes the same checks for an instance (its folder made as the guide says).
template=$root/usr/lib/systemd/system/gb28181-driver@.service
differ=$(diff <(grep -v '^#' "$unit") <(grep -v '^#' "$template") | grep -E '^[<>]' |
    grep -vE '^[<>] (Description|WorkingDirectory|LoadCredential)=' || true)
[[ -z $differ ]] || fail "the template unit differs from the plain one beyond the instance: $differ"
grep -qx "WorkingDirectory=/etc/gb28181-driver/%i" "$template" || fail "template: working folder"
grep -qx "LoadCredential=secrets:/etc/gb28181-driver/%i/secrets.env" "$template" ||
    fail "template: credential"
mkdir -p "$root/etc/gb28181-driver/east/etc"
cp "$root/etc/gb28181-driver/etc/config.yaml" "$root/etc/gb28181-driver/east/etc/"
install -m 0600 /dev/null "$root/etc/gb28181-driver/east/secrets.env"
if ! systemd-analyze verify --root="$root" --man=no gb28181-driver@east.service \
    >"$tmp/verify-east.log" 2>&1 || grep -q . "$tmp/verify-east.log"; then
    cat "$tmp/verify-east.log" >&2
    fail "systemd-analyze verify complained about gb28181-driver@east.service"
fi
if ! systemd-analyze security --offline=true --root="$root" --threshold=20 \
    gb28181-driver@east.service >"$tmp/security-east.log" 2>&1; then
    grep -E "✗|Overall" "$tmp/security-east.log" >&2
    fail "systemd-analyze security rates gb28181-driver@east.service above 2.0"
fi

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
