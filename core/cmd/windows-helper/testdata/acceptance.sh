#!/usr/bin/env bash
# Acceptance of QuarnVPNHelper as a whole program: a staged release checked with
# -verify-install and its faults, the command line's refusals, and a serving helper with an
# owner and other clients running under other uids (setpriv). Runs as root.
#
#   acceptance.sh HELPER PROGRAM_FILES_ROOT WORK_DIR BUILD_ID_HEADER
set -uo pipefail

HELPER=$(realpath "$1") ROOT=$(realpath -m "$2") WORK=$(realpath -m "$3") ID_HEADER=$4
OWNER_UID=1000 OTHER_UID=1001
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in jq sha256sum setpriv socat setfacl unshare objcopy; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "the acceptance test runs as root"; exit 1; }

ID=$(grep -o '"[0-9a-f]\{64\}"' "$ID_HEADER" | tr -d '"')
[ ${#ID} = 64 ] || { echo "no build identifier in $ID_HEADER"; exit 1; }
REL=$ROOT/QuarnVPN/releases/$ID

# The release must sit below folders only root can change.
mkdir -p "$(dirname "$ROOT")" && chmod 755 "$(dirname "$ROOT")" "$(dirname "$(dirname "$ROOT")")"
d=$(dirname "$ROOT")
while :; do
  if [ "$(stat -c %u "$d")" != 0 ] || [ $(( 0$(stat -c %a "$d") & 022 )) != 0 ]; then
    echo "$d is not root's or is writable by others: build in a folder only root can change"
    exit 1
  fi
  [ "$d" = / ] && break
  d=$(dirname "$d")
done

cleanup() {
  [ -n "${OWNER_PID:-}" ] && kill "$OWNER_PID" 2>/dev/null
  [ -n "${HELPER_PID:-}" ] && kill "$HELPER_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$ROOT" "$WORK"
  rmdir -p "$(dirname "$ROOT")" 2>/dev/null
  [ -n "${MADE_RUNTIME:-}" ] && rm -rf "/run/user/$OWNER_UID"
}
trap cleanup EXIT

rm -rf "$ROOT" "$WORK"
mkdir -p "$REL/lib" "$WORK"
chmod 755 "$ROOT" "$ROOT/QuarnVPN" "$ROOT/QuarnVPN/releases" "$REL" "$REL/lib"
objcopy --strip-debug "$HELPER" "$REL/QuarnVPNHelper"
cp /usr/bin/sleep "$REL/QuarnVPN"
printf 'core library' > "$REL/libquarnvpn-core.so"
printf 'data' > "$REL/lib/data.txt"
LISTED=(QuarnVPNHelper QuarnVPN libquarnvpn-core.so lib/data.txt)

# entries FILE... : the manifest's "files" array for the listed files.
entries() {
  for f in "$@"; do
    jq -n --arg p "$f" --arg h "$(sha256sum "$REL/$f" | cut -d' ' -f1)" \
      --argjson s "$(stat -c %s "$REL/$f")" '{path: $p, sha256: $h, size: $s}'
  done | jq -s .
}
FILES=$(entries "${LISTED[@]}")
manifest() { jq -n --arg b "$ID" --argjson f "$FILES" '{version: 1, build: $b, files: $f}'; }
write_manifest() { printf '%s' "$1" > "$REL/release.json"; }
sound() { write_manifest "$(manifest)"; printf '%s' "$ID" > "$REL/release.ready"; }

# expect CODE WHAT COMMAND...: the command's exit code.
expect() {
  local want=$1 what=$2; shift 2
  "$@" >"$WORK/out" 2>"$WORK/err"
  local got=$?
  if [ "$got" = "$want" ]; then pass "$what"; else fail "$what: exit $got, want $want ($(cat "$WORK/err"))"; fi
}
verify() { "$REL/QuarnVPNHelper" -verify-install; }
# quiet WHAT: the last command printed nothing (failures before the helper runs are silent).
quiet() {
  if [ -s "$WORK/out" ] || [ -s "$WORK/err" ]; then fail "$1 printed: $(cat "$WORK/out" "$WORK/err")"; else pass "$1 prints nothing"; fi
}

# --- the install check -------------------------------------------------------------------
sound
expect 0 "sound release passes -verify-install" verify
printf 'x' > "$REL/unlisted"
expect 0 "an extra unlisted file is ignored" verify
rm "$REL/unlisted"

cp "$REL/libquarnvpn-core.so" "$WORK/core.bak"
printf 'Core library' > "$REL/libquarnvpn-core.so"
expect 1 "a flipped byte fails" verify
cp "$WORK/core.bak" "$REL/libquarnvpn-core.so"

ln "$REL/lib/data.txt" "$ROOT/second-link"
expect 1 "a hard-linked listed file fails" verify
rm "$ROOT/second-link"

chmod g+w "$REL/lib"
expect 1 "a group-writable folder fails" verify
chmod g-w "$REL/lib"

setfacl -m "u:$OWNER_UID:w" "$REL/lib"
expect 1 "an access list entry granting write on a folder fails" verify
setfacl -b "$REL/lib"

mv "$ROOT/QuarnVPN" "$ROOT/QuarnVPN.real"
ln -s QuarnVPN.real "$ROOT/QuarnVPN"
expect 1 "a symlinked ancestor fails" verify
rm "$ROOT/QuarnVPN"
mv "$ROOT/QuarnVPN.real" "$ROOT/QuarnVPN"

mv "$REL/lib" "$REL/lib.real"
ln -s lib.real "$REL/lib"
expect 1 "a listed file reached through a symlinked folder fails" verify
rm "$REL/lib"
mv "$REL/lib.real" "$REL/lib"

mv "$REL/libquarnvpn-core.so" "$REL/core.real"
ln -s core.real "$REL/libquarnvpn-core.so"
expect 1 "a listed file that is a symlink fails" verify
rm "$REL/libquarnvpn-core.so"
mv "$REL/core.real" "$REL/libquarnvpn-core.so"

mkdir -p "$WORK/other"
cp "$REL/lib/data.txt" "$WORK/other/data.txt"
expect 1 "a bind-mounted folder fails" \
  unshare -m sh -c "mount --bind '$WORK/other' '$REL/lib' && '$REL/QuarnVPNHelper' -verify-install"
expect 0 "the release is sound again" verify

# Manifest faults, one jq filter each over the sound manifest.
while IFS='|' read -r what filter; do
  write_manifest "$(manifest | jq "$filter")"
  expect 1 "$what" verify
done <<'CASES'
"version": 2 fails|.version = 2
an unknown key fails|.extra = true
an unknown entry key fails|.files[0].mode = 420
a missing key fails|del(.build)
another build fails|.build = ("0" * 64)
two paths differing in case fail|.files += [.files[0] | .path = "quarnvpnhelper"]
2049 entries fail|.files = [range(2049) as $i | .files[3]]
two entries fail|.files = .files[0:2]
size -1 fails|.files[3].size = -1
a size above 1 GiB fails|.files[3].size = 1073741825
a size given as text fails|.files[3].size = "4"
an upper-case digest fails|.files[3].sha256 |= ascii_upcase
path ./a fails|.files[3].path = "./lib/data.txt"
path a//b fails|.files[3].path = "lib//data.txt"
path a/ fails|.files[3].path = "lib/"
path .. fails|.files[3].path = "lib/../lib/data.txt"
an absolute path fails|.files[3].path = "/lib/data.txt"
the application listed in another case fails|.files[1].path = "quarnvpn"
CASES
write_manifest "$(manifest) x"
expect 1 "bytes after the manifest's object fail" verify
write_manifest "$(manifest)$(head -c 1048576 /dev/zero | tr '\0' ' ')"
expect 1 "a manifest over 1 MiB fails" verify
sound

printf '%s\n' "$ID" > "$REL/release.ready"
expect 0 "a ready marker with a line end passes the install check" verify
expect 1 "... but not serving mode" "$REL/QuarnVPNHelper" --pipe /run/user/1000/QuarnVPN-helper-1-1.sock --owner 1 --owner-start 1
quiet "a release refused in serving mode"
sound

# --- what the helper loads ---------------------------------------------------------------
if readelf -d "$REL/QuarnVPNHelper" | grep -qE "RPATH|RUNPATH"; then
  fail "the helper carries a run path"
else
  pass "the helper carries no run path"
fi
# A library configuration that would load a module of the caller's choosing is not read.
printf '#include <fcntl.h>\n__attribute__((constructor)) static void f(void) { creat("%s", 0600); }\n' \
  "$WORK/module-loaded" > "$WORK/module.c"
gcc -shared -fPIC -o "$WORK/module.so" "$WORK/module.c"
printf 'openssl_conf = init\n[init]\nproviders = p\n[p]\nextra = e\ndefault = d\n[e]\nmodule = %s\nactivate = 1\n[d]\nactivate = 1\n' \
  "$WORK/module.so" > "$WORK/openssl.cnf"
expect 0 "a release checks with a hostile environment" \
  env OPENSSL_CONF="$WORK/openssl.cnf" LD_PRELOAD= "$REL/QuarnVPNHelper" -verify-install
[ -e "$WORK/module-loaded" ] && fail "a module named by the environment was loaded" || pass "no module named by the environment is loaded"

# --- the command line --------------------------------------------------------------------
expect 1 "-verify-install -owner 1 fails" "$REL/QuarnVPNHelper" -verify-install -owner 1
expect 1 "-verify-install with a positional argument fails" "$REL/QuarnVPNHelper" -verify-install extra
expect 1 "--owner 4294967296 fails" "$REL/QuarnVPNHelper" --pipe /run/user/1000/QuarnVPN-helper-1-1.sock --owner 4294967296 --owner-start 1
quiet "an owner id too large"
expect 1 "-help fails" "$REL/QuarnVPNHelper" -help
quiet "-help"
expect 1 "a copy outside the release fails" "$HELPER" -verify-install

# --- serving -----------------------------------------------------------------------------
RUNTIME=/run/user/$OWNER_UID
if [ ! -d "$RUNTIME" ]; then
  mkdir -p "$RUNTIME" && chown "$OWNER_UID:$OWNER_UID" "$RUNTIME" && chmod 700 "$RUNTIME"
  MADE_RUNTIME=1
fi

# start_owner AS_ROOT: starts the release's application as the owner; sets OWNER_PID/START.
start_owner() {
  if [ "${1:-}" = root ]; then
    "$REL/QuarnVPN" 300 & OWNER_PID=$!
  else
    setpriv --reuid=$OWNER_UID --regid=$OWNER_UID --clear-groups "$REL/QuarnVPN" 300 & OWNER_PID=$!
  fi
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$OWNER_PID/exe")" = "$REL/QuarnVPN" ] && break
    sleep 0.05
  done
  START=$(sed 's/.*) //' "/proc/$OWNER_PID/stat" | cut -d' ' -f20)
  SOCK=$RUNTIME/QuarnVPN-helper-$OWNER_PID-$(date +%s%N).sock
}
stop_owner() { kill "$OWNER_PID" 2>/dev/null; wait "$OWNER_PID" 2>/dev/null; OWNER_PID=; }
start_helper() {
  timeout 60 "$REL/QuarnVPNHelper" --pipe "$SOCK" --owner "$OWNER_PID" --owner-start "$1" \
    >"$WORK/helper.out" 2>"$WORK/helper.err" & HELPER_PID=$!
}
wait_helper() { wait "$HELPER_PID"; HELPER_CODE=$?; HELPER_PID=; }

refused_start() {
  start_helper "$1"; wait_helper
  if [ "$HELPER_CODE" = 1 ] && grep -qx "Windows helper initialization failed" "$WORK/helper.err"; then
    pass "$2"
  else
    fail "$2: exit $HELPER_CODE, stderr: $(cat "$WORK/helper.err")"
  fi
}

start_owner
refused_start $((START + 1)) "an owner start time off by one is refused"
stop_owner
start_owner root
refused_start "$START" "an owner running as root is refused"
stop_owner

start_owner
start_helper "$START"
for _ in $(seq 200); do [ -S "$SOCK" ] && break; sleep 0.05; done
if [ "$(stat -c '%a %u' "$SOCK" 2>/dev/null)" = "600 $OWNER_UID" ]; then
  pass "the socket is 0600 and the owner's"
else
  fail "socket: $(stat -c '%a %u' "$SOCK" 2>&1)"
fi

burst=0
for _ in 1 2 3 4; do
  timeout 10 setpriv --reuid=$OWNER_UID --regid=$OWNER_UID --clear-groups \
    socat -u "UNIX-CONNECT:$SOCK" STDOUT >/dev/null 2>"$WORK/socat.err" && burst=$((burst + 1))
done
[ "$burst" = 4 ] && pass "same-uid clients are disconnected at once" || fail "same-uid clients: $burst of 4 closed by the helper"
kill -0 "$HELPER_PID" 2>/dev/null && pass "the helper keeps serving" || fail "the helper ended after rejecting clients"
lines=$(grep -c "Windows helper: rejected client identity" "$WORK/helper.err")
[ "$lines" = 1 ] && pass "a burst logs one rejection line" || fail "rejection lines: $lines"
if setpriv --reuid=$OTHER_UID --regid=$OTHER_UID --clear-groups \
     timeout 10 socat -u "UNIX-CONNECT:$SOCK" STDOUT >/dev/null 2>"$WORK/socat.err"; then
  fail "uid $OTHER_UID connected"
else
  grep -q "Permission denied" "$WORK/socat.err" && pass "uid $OTHER_UID cannot connect" || fail "uid $OTHER_UID: $(cat "$WORK/socat.err")"
fi

began=$(date +%s%N)
stop_owner
wait_helper
echo "helper ended $(( ($(date +%s%N) - began) / 1000000 )) ms after the owner"
[ "$HELPER_CODE" = 0 ] && pass "the helper ends with its owner, exit 0" || fail "exit $HELPER_CODE after the owner ended: $(cat "$WORK/helper.err")"
[ -e "$SOCK" ] && fail "the socket file is left behind" || pass "the socket file is gone"

start_owner
began=$(date +%s%N)
start_helper "$START"
wait_helper
echo "an idle helper ended after $(( ($(date +%s%N) - began) / 1000000 )) ms"
[ "$HELPER_CODE" = 0 ] && pass "an idle helper ends by itself, exit 0" || fail "idle helper: exit $HELPER_CODE: $(cat "$WORK/helper.err")"
stop_owner

# A socket changed behind the helper's back ends the listener at the next client, and with it
# the helper (exit 0).
start_owner
start_helper "$START"
for _ in $(seq 200); do [ -S "$SOCK" ] && break; sleep 0.05; done
chmod 0660 "$SOCK"
timeout 10 setpriv --reuid=$OWNER_UID --regid=$OWNER_UID --clear-groups \
  socat -u "UNIX-CONNECT:$SOCK" STDOUT >/dev/null 2>&1
wait_helper
[ "$HELPER_CODE" = 0 ] && pass "a changed socket ends the helper, exit 0" || fail "changed socket: exit $HELPER_CODE: $(cat "$WORK/helper.err")"
# Ended by the pipe check, not by the client check and the idle watchdog after it.
grep -q "rejected client identity" "$WORK/helper.err" && fail "the client was judged on a changed socket" || pass "the changed socket was caught before the client"
stop_owner

echo "$failures failure(s)"
[ "$failures" = 0 ]
