#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with. Safe to run again:
# when everything is already present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache mold clang-14 libclang-rt-14-dev
  # links the engine's program with the functions that run at start side by side
  lld
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # peak heap and peak resident memory of the end-to-end benchmarks
  heaptrack time
  # engine libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libfmt-dev libre2-dev libssl-dev zlib1g-dev
  libnghttp2-dev liblmdb-dev libmaxminddb-dev libmaxmind-db-writer-perl libsodium-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  # the TUN package's user-space TCP/IP stack
  liblwip-dev
  # desktop proxy settings (GSettings through GIO) and their test tools
  libglib2.0-dev gsettings-desktop-schemas dbus libglib2.0-bin dconf-gsettings-backend dconf-service
  libproxy-tools libproxy1-plugin-gsettings
  # test peers
  curl jq dnsmasq-base unbound bind9-dnsutils nginx-light openssl openssh-client haproxy v2ray nftables
  shadowsocks-libev simple-obfs microsocks dante-server tinyproxy stunnel4 shadowsocks-v2ray-plugin
  python3-grpcio python3-protobuf trojan python3-websockets libzip-dev chrony iproute2
  # checks the checksums of packets the system stack rewrote; pings through the TUN
  tshark iputils-ping
  golang-go golang-github-hashicorp-yamux-dev golang-github-xtaci-smux-dev
  # core library: gRPC, protobuf and the key-value tables
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc libleveldb-dev python3-plyvel
  # core library: profile parsing (Clash YAML)
  libyaml-cpp-dev
  # the command line's parser (header-only)
  libcli11-dev
  # tunnel helper: access lists of the release folder, and its test tools (setfacl, socat)
  libacl1-dev acl socat
  # the application: Qt 6, its QML modules (each a package of its own) and QCoro
  qt6-base-dev qt6-declarative-dev qcoro-qt6-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qttest
  qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtqml-models
  # the file dialogs of the options export and import
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  # the application's database (SQLite's C API) and the tools its tests inspect files with
  libsqlite3-dev sqlite3 ncat
  # the application's texts: Qt's own translations of its controls, the emoji font and the
  # Persian font that the family "Shabnam" maps onto (Nazli)
  qt6-translations-l10n fonts-noto-color-emoji fonts-farsiweb
  # the CJK glyphs of the Chinese texts
  fonts-noto-cjk
  # the application shell: QR codes of the share dialog and the decoder its test reads them with;
  # the desktop portal's stand-in on a private session bus
  libqrencode-dev zbar-tools python3-dbus python3-gi
  # the host program: Qt's widgets and D-Bus modules, XCB for the window frame; its real-window
  # tests (a virtual X server with a window manager), the desktop-entry tools and the hand-over
  # socket's test client; the screenshots of the right-to-left screens' test
  libxcb1-dev xvfb openbox xdotool x11-utils wmctrl desktop-file-utils xdg-utils socat scrot
  # the proxies screen's country flags (16 x 11 PNGs, built into the program)
  famfamfam-flag-png
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
