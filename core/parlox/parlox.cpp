/*
 * Turns a text of share links into engine options. Ray2TarvexOptions undoes a base64 wrapping of
 * the whole text, then GenerateOptionsLite walks the lines, cuts each at "&&detour=" and hands the
 * parts to ProcessSingleConfig, which picks a parser by scheme prefix. Within a line, an outbound
 * dials through the one converted before it. Guarded turns exceptions into error values around a
 * single link, where the error is reported and the link skipped, and again around the whole text
 * in Ray2TarvexOptions.
 */
#include "core/parlox/parlox.h"

#include <cstdio>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "core/parlox/fault.h"
#include "core/parlox/parsers.h"
#include "core/parlox/url.h"
#include "core/parlox/xray.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/option/options.h"

namespace core::parlox {

using tarvex::Error;
using tarvex::Result;
namespace option = tarvex::option;

namespace {

struct Scheme {
  std::string_view prefix;
  ParserFunc parser;
};

// The engine's own outbound types (and the "x" schemes, which always take the xray form).
constexpr Scheme kNativeSchemes[] = {
    {"vmess://", VmessTarvex},       {"vless://", VlessTarvex},
    {"trojan://", TrojanTarvex},     {"svmess://", VmessTarvex},
    {"svless://", VlessTarvex},      {"strojan://", TrojanTarvex},
    {"ss://", ShadowsocksTarvex},    {"tuic://", TuicTarvex},
    {"hysteria://", HysteriaTarvex}, {"hysteria2://", Hysteria2Tarvex},
    {"hy2://", Hysteria2Tarvex},     {"ssh://", SSHTarvex},
    {"wg://", WireguardTarvex},      {"wireguard://", WireguardTarvex},
    {"ssconf://", BeepassTarvex},    {"warp://", WarpTarvex},
    {"direct://", DirectTarvex},     {"socks://", SocksTarvex},
    {"phttp://", HttpTarvex},        {"phttps://", HttpsTarvex},
    {"http://", HttpTarvex},         {"https://", HttpsTarvex},
    {"xvmess://", VmessXray},        {"xvless://", VlessXray},
    {"xtrojan://", TrojanXray},      {"xdirect://", DirectXray},
};

// The plain schemes that a link may ask to be carried by the xray core.
constexpr Scheme kXraySchemes[] = {
    {"vmess://", VmessXray},
    {"vless://", VlessXray},
    {"trojan://", TrojanXray},
    {"direct://", DirectXray},
};

// The result points into the static table, or is null when no prefix fits; a link shorter than a
// prefix simply fails to match.
template <size_t N>
const Scheme* Lookup(const Scheme (&table)[N], std::string_view link) {
  for (const Scheme& s : table) {
    if (link.substr(0, s.prefix.size()) == s.prefix) return &s;
  }
  return nullptr;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The outbound types whose dialer follows the chain of their line.
bool TakesDetour(const std::string& type) {
  static constexpr std::string_view kTypes[] = {"ssh",       "tuic",      "xray",       "vless",
                                                "vmess",     "direct",    "trojan",     "hysteria",
                                                "hysteria2", "wireguard", "shadowsocks"};
  for (std::string_view t : kTypes) {
    if (type == t) return true;
  }
  return false;
}

std::string DecodeUrlBase64IfNeeded(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) throw ParseFault("link without \"://\"");
  std::string_view rest = link.substr(sep + 3);
  auto decoded = DecodeBase64FaultTolerant(rest);
  std::string out(link.substr(0, sep + 3));
  out += decoded.ok() ? *decoded : std::string(rest);
  return out;
}

// Runs fn and turns anything it throws into an error that begins with head, so fn must return a
// type an Error converts to. ParseFault is caught before its base std::exception because it
// carries the trace of the place that raised it; for other exceptions the stack is already unwound
// and the trace shows this handler.
template <class Fn>
auto Guarded(std::string_view head, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const ParseFault& fault) {
    return FaultError(head, fault.what(), fault.trace());
  } catch (const std::exception& fault) {
    return FaultError(head, fault.what(), CurrentTrace());
  } catch (...) {
    return FaultError(head, "unknown fault", CurrentTrace());
  }
}

void ReportLinkError(std::string_view line, const Error& error) {
  // Links carry passwords and ids: both texts go through the sensitive-text filter.
  std::string message = "Error in " + v2::sensitivelog::Text(line) + " \n " +
                        v2::sensitivelog::Text(error.message()) + "\n";
  // Written as plain bytes, so the percent escapes common in links are not taken for format
  // directives.
  std::fwrite(message.data(), 1, message.size(), stderr);
}

}  // namespace

Result<option::Outbound> ProcessSingleConfig(std::string_view link, bool use_xray) {
  return Guarded("Error in Parsing:", [&]() -> Result<option::Outbound> {
    // Used only for the search below; the parsers receive the link as it came.
    std::string decoded = DecodeUrlBase64IfNeeded(link);
    bool wants_xray = use_xray || Contains(link, "&core=xray") || Contains(decoded, "\"xhttp\"") ||
                      Contains(link, "type=xhttp");
    std::optional<Result<option::Outbound>> result;
    if (wants_xray) {
      if (const Scheme* s = Lookup(kXraySchemes, link)) result = s->parser(link);
    }
    // Every scheme of the xray table is in the native one too, so a failed xray attempt is
    // replaced by the native result, and if both fail the native error is the one returned.
    if (!result || !result->ok()) {
      if (const Scheme* s = Lookup(kNativeSchemes, link)) result = s->parser(link);
    }
    if (!result) return Error::New("Not supported config type");
    if (!result->ok()) return result->error();
    option::Outbound out = std::move(*result).value();
    if (out.tag.empty()) out.tag = out.type;
    return out;
  });
}

namespace {

Result<option::Options> GenerateOptionsLite(std::string_view text, bool use_xray) {
  std::string normalised(text);
  for (char& c : normalised) {
    // A CRLF ending becomes two line feeds; the empty line between them is dropped by the length
    // check below.
    if (c == '\r') c = '\n';
  }
  option::Options options;
  std::vector<option::Outbound>& outbounds = options.outbounds;
  std::string_view rest = normalised;
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.size() >= 5 && line.front() != '#' && line.front() != '/') {
      // Starts empty on every line, so a chain never reaches across lines and the first outbound
      // of a line gets no detour.
      std::string previous_tag;
      std::string_view parts = line;
      // For A&&detour=B, A is converted first and B then dials through A.
      constexpr std::string_view kChain = "&&detour=";
      while (true) {
        size_t cut = parts.find(kChain);
        std::string_view part = parts.substr(0, cut);
        auto decoded = DecodeBase64FaultTolerant(part);
        auto outbound =
            ProcessSingleConfig(decoded.ok() ? std::string_view(*decoded) : part, use_xray);
        if (!outbound.ok()) {
          ReportLinkError(line, outbound.error());
        } else {
          option::Outbound out = std::move(outbound).value();
          // The number is the count of outbounds kept so far over all lines, from 0, so equal
          // names still give distinct tags. It must be added before previous_tag is copied below,
          // since a detour refers to the final tag.
          out.tag += " \u00a7 " + std::to_string(outbounds.size());
          option::DialerOptions dialer;
          if (TakesDetour(out.type) && out.TakeDialerOptions(&dialer)) {
            // Assigned even when empty, which replaces any detour the parser may have set.
            dialer.detour = previous_tag;
            out.ReplaceDialerOptions(dialer);
          } else if (out.type == "custom") {
            auto* custom = out.Get<option::FreeForm>();
            if (custom != nullptr && custom->value.contains("warp") &&
                custom->value["warp"].is_object()) {
              out.Mutable<option::FreeForm>().value["warp"]["detour"] = previous_tag;
            }
          }
          previous_tag = out.tag;
          outbounds.push_back(std::move(out));
        }
        if (cut == std::string_view::npos) break;
        parts = parts.substr(cut + kChain.size());
      }
    }
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
  }
  // Reached when every link failed as well as when the text held none; the single reasons are on
  // standard error by then.
  if (outbounds.empty()) return Error::New("No outbounds found");
  return options;
}

}  // namespace

Result<std::string> GenerateConfigLite(std::string_view text, bool use_xray) {
  TVX_ASSIGN_OR_RETURN(option::Options options, GenerateOptionsLite(text, use_xray));
  return option::WriteOptions(options, 2);
}

Result<option::Options> Ray2TarvexOptions(std::string_view text, bool use_xray) {
  // Must outlive the guarded call, because input may be a view into it.
  auto decoded = DecodeBase64FaultTolerant(text);
  std::string_view input = decoded.ok() ? std::string_view(*decoded) : text;
  return Guarded("Error in Parsing" + std::string(input), [&]() -> Result<option::Options> {
    return GenerateOptionsLite(input, use_xray);
  });
}

Result<std::string> Ray2Tarvex(std::string_view text, bool use_xray) {
  TVX_ASSIGN_OR_RETURN(option::Options options, Ray2TarvexOptions(text, use_xray));
  return option::WriteOptions(options, 2);
}

}  // namespace core::parlox
