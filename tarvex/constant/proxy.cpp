/*
 * Maps type keywords to display names by a linear scan of a constant table.
 */
#include "tarvex/constant/proxy.h"

#include <array>
#include <utility>

namespace tarvex::constant {
namespace {

// The size must equal the number of rows: a spare slot would hold an empty keyword, and an empty
// type would then return "" instead of "Unknown".
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kDisplayNames{{
    {"tor", "Tor"},
    {"tun", "TUN"},
    {"dns", "DNS"},
    {"ssh", "SSH"},
    {"http", "HTTP"},
    {"tuic", "TUIC"},
    {"socks", "SOCKS"},
    {"vless", "VLESS"},
    {"vmess", "VMess"},
    {"block", "Block"},
    {"mixed", "Mixed"},
    {"naive", "Naive"},
    {"tproxy", "TProxy"},
    {"trojan", "Trojan"},
    {"urltest", "URLTest"},
    {"hysteria", "Hysteria"},
    {"redirect", "Redirect"},
    {"selector", "Selector"},
    {"hysteria2", "Hysteria2"},
    {"shadowtls", "ShadowTLS"},
    {"wireguard", "WireGuard"},
    {"shadowsocks", "Shadowsocks"},
    {"shadowsocksr", "ShadowsocksR"},
    {"direct", "Direct"},
}};

}  // namespace

std::string_view ProxyDisplayName(std::string_view type) {
  for (const auto& [keyword, display] : kDisplayNames) {
    // The view refers to a string literal, so it stays valid for the whole run.
    if (keyword == type) return display;
  }
  return "Unknown";
}

}  // namespace tarvex::constant
