#pragma once

// The link parser of the share-link converter and the tolerant base64 decoder.
//
// Real share links carry unencoded blanks, "|" and non-ASCII text in their names and queries, so
// the parser is a lenient one of our own: it splits a link into its parts without judging the
// characters in them. What it does insist on: a scheme, a port made of digits only, and, in the
// query, pairs without ";" and with good escapes (other pairs are dropped).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"

namespace core::parlox {

// The normalised query: lower-case keys without "_", values of one raw key joined by ",".
using Params = std::map<std::string, std::string>;

// One parsed share link.
struct UrlSchema {
  std::string scheme;    // lower case, without "://"
  std::string username;  // percent-decoded; a base64 "user:pass" split into both fields
  std::string password;
  std::string hostname;  // without IPv6 brackets and port
  uint16_t port = 0;     // the link's port, or the caller's default
  std::string name;      // the decoded fragment
  Params params;
};

// The generic parts of a link. `host` keeps the brackets of an IPv6 literal; `port` is the
// digits as written (empty without a port).
struct RawUrl {
  std::string scheme;
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;
  std::string port;
  std::string path;
  bool has_query = false;
  std::string raw_query;
  std::string fragment;

  // The host without brackets.
  std::string Hostname() const;
  // `host` and, when given, ":" and `port`.
  std::string HostPort() const;
};

tarvex::Result<RawUrl> ParseRawUrl(std::string_view link);

// Percent-decoding; `plus_is_space` for query keys and values. Fails on a bad escape.
tarvex::Result<std::string> Unescape(std::string_view text, bool plus_is_space);

// Form-style query parsing: raw key -> values in order; pairs holding ";" or a bad escape are
// left out.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw_query);

// The link parser used by most per-scheme parsers.
tarvex::Result<UrlSchema> ParseUrl(std::string_view link, uint16_t default_port);

// Trims blanks, pads with "=" to a multiple of four and decodes with the standard, then the
// URL-safe alphabet. On failure the caller keeps its own text.
tarvex::Result<std::string> DecodeBase64FaultTolerant(std::string_view text);

}  // namespace core::parlox
