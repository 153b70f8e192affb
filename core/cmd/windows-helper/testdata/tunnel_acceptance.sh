#!/usr/bin/env bash
# Acceptance of the helper's TunnelService: a staged release whose application is a copy of the
# Python interpreter, so that tunnel_client.py runs as the owner (uid 1000) and speaks to the
# helper over its socket with hand-made bytes. Two helpers: the release's engine, and one whose
# engine starts (testdata/staging_main.cpp). Runs as root.
#
#   tunnel_acceptance.sh HELPER HELPER_WITH_ENGINE PROGRAM_FILES_ROOT DRIVER_ROOT HOLD_FILE WORK
#                        BUILD_ID_HEADER DRIVER_DIGESTS_HEADER
set -uo pipefail

RELEASE_HELPER=$(realpath "$1") ENGINE_HELPER=$(realpath "$2") ROOT=$(realpath -m "$3")
DRV=$(realpath -m "$4") HOLD=$5 WORK=$(realpath -m "$6") ID_HEADER=$7 DIGESTS=$8
DRIVER_SRC=$(realpath ../../v2/wininstall/driver)
OWNER_UID=1000
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

PYTHON=/usr/bin/python3
for tool in jq sha256sum setpriv objcopy $PYTHON; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh"; exit 1; }
done
$PYTHON -c "import grpc" || { echo "missing python3-grpcio: run scripts/install-deps.sh"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "the acceptance test runs as root"; exit 1; }

ID=$(grep -o '"[0-9a-f]\{64\}"' "$ID_HEADER" | tr -d '"')
SYS_SHA=$(grep -o 'kWintunSysSha256 = "[0-9a-f]\{64\}"' "$DIGESTS" | grep -o '[0-9a-f]\{64\}')
[ ${#ID} = 64 ] && [ ${#SYS_SHA} = 64 ] || { echo "no build identifier or driver digest"; exit 1; }
REL=$ROOT/QuarnVPN/releases/$ID
RUNTIME=/run/user/$OWNER_UID

cleanup() {
  [ -n "${HELPER_PID:-}" ] && kill "$HELPER_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$ROOT" "$DRV" "$WORK" "$HOLD"
  rmdir -p "$(dirname "$ROOT")" 2>/dev/null
  [ -n "${MADE_RUNTIME:-}" ] && rm -rf "$RUNTIME"
}
trap cleanup EXIT

# stage HELPER: the release with HELPER, the interpreter as "QuarnVPN" and the driver package.
stage() {
  rm -rf "$ROOT"
  mkdir -p "$REL/driver" && chmod 755 "$(dirname "$ROOT")" "$ROOT" "$ROOT/QuarnVPN" \
    "$ROOT/QuarnVPN/releases" "$REL" "$REL/driver"
  objcopy --strip-debug "$1" "$REL/QuarnVPNHelper"
  cp "$(readlink -f $PYTHON)" "$REL/QuarnVPN"
  printf 'core library' > "$REL/libquarnvpn-core.so"
  cp "$DRIVER_SRC"/wintun.inf "$DRIVER_SRC"/wintun.cat "$DRIVER_SRC"/wintun.sys "$REL/driver/"
  chmod 644 "$REL"/driver/* "$REL/libquarnvpn-core.so"
  local files
  files=$(for f in QuarnVPNHelper QuarnVPN libquarnvpn-core.so; do
    jq -n --arg p "$f" --arg h "$(sha256sum "$REL/$f" | cut -d' ' -f1)" \
      --argjson s "$(stat -c %s "$REL/$f")" '{path: $p, sha256: $h, size: $s}'
  done | jq -s .)
  jq -n --arg b "$ID" --argjson f "$files" '{version: 1, build: $b, files: $f}' > "$REL/release.json"
  printf '%s' "$ID" > "$REL/release.ready"
}
fresh_driver_root() { rm -rf "$DRV" && mkdir -p "$DRV" && chmod 755 "$DRV" "$(dirname "$DRV")"; }
store_listing() { ls "$DRV/DriverStore/FileRepository" 2>/dev/null; }

# scenario NAME: the owner runs the client's scenario while the staged helper serves it.
scenario() {
  local ns owner_pid start
  ns=$(date +%s%N)
  setpriv --reuid=$OWNER_UID --regid=$OWNER_UID --clear-groups \
    "$REL/QuarnVPN" "$WORK/tunnel_client.py" "$1" "$RUNTIME/QuarnVPN-helper-{pid}-$ns.sock" \
    "$ID" "$SYS_SHA" "$HOLD" >"$WORK/$1.out" 2>&1 &
  owner_pid=$!
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$owner_pid/exe")" = "$REL/QuarnVPN" ] && break
    sleep 0.02
  done
  start=$(sed 's/.*) //' "/proc/$owner_pid/stat" | cut -d' ' -f20)
  timeout 90 "$REL/QuarnVPNHelper" --pipe "$RUNTIME/QuarnVPN-helper-$owner_pid-$ns.sock" \
    --owner "$owner_pid" --owner-start "$start" >"$WORK/$1.helper" 2>&1 &
  HELPER_PID=$!
  wait "$owner_pid"
  local owner_code=$?
  wait "$HELPER_PID"
  local helper_code=$?
  HELPER_PID=
  cat "$WORK/$1.out"
  failures=$((failures + $(grep -c '^FAIL' "$WORK/$1.out")))
  [ "$owner_code" = 0 ] || [ "$(grep -c '^FAIL' "$WORK/$1.out")" != 0 ] || fail "$1: the client ended with $owner_code"
  [ "$helper_code" = 0 ] && pass "$1: the helper ended with exit 0" || fail "$1: helper exit $helper_code: $(cat "$WORK/$1.helper")"
}

rm -rf "$WORK" && mkdir -p "$WORK" && chmod 755 "$WORK"
cp testdata/tunnel_client.py "$WORK/" && chmod 644 "$WORK/tunnel_client.py"
if [ ! -d "$RUNTIME" ]; then
  mkdir -p "$RUNTIME" && chown "$OWNER_UID:$OWNER_UID" "$RUNTIME" && chmod 700 "$RUNTIME"
  MADE_RUNTIME=1
fi

# --- the release's engine ----------------------------------------------------------------
stage "$RELEASE_HELPER"
fresh_driver_root
scenario protocol
scenario release-engine

# --- an engine that starts ---------------------------------------------------------------
stage "$ENGINE_HELPER"
fresh_driver_root
cp "$REL/driver/wintun.sys" "$WORK/wintun.sys"
printf '\x00' | dd of="$REL/driver/wintun.sys" bs=1 seek=0 conv=notrunc status=none
scenario start-fails
[ -z "$(store_listing)" ] && pass "a release driver file one byte off publishes nothing" || fail "published: $(store_listing)"
cp "$WORK/wintun.sys" "$REL/driver/wintun.sys"

scenario starting-engine
[ "$(store_listing | wc -l)" = 1 ] && pass "one package was published" || fail "store: $(store_listing)"
scenario listener-closed

# A package of another version in the store fails every start, beside the verified one.
other="$DRV/DriverStore/FileRepository/wintun.inf_amd64_other"
mkdir -p "$other" && cp "$DRIVER_SRC"/wintun.* "$other/" && chmod 644 "$other"/*
sed -i 's/0\.14\.0\.0/0.13.0.0/' "$other/wintun.inf"
scenario start-fails
rm -rf "$other"

scenario cancelled

echo "$failures failure(s)"
[ "$failures" = 0 ]
