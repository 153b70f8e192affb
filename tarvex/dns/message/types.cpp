/*
 * Maps DNS type, class and response-code numbers to text and, for types and response codes, back
 * again. Types come from one table sorted by number, which is searched by halves for a number and
 * from end to end for a name. Response codes 0 to 5 share one text array, from which a fixed set
 * of failures is built on first use; RcodeError hands these out and RcodeOfError compares against
 * them.
 */
#include "tarvex/dns/message/types.h"

#include <array>
#include <utility>

namespace tarvex::dns::message {
namespace {

struct TypeEntry {
  uint16_t type;
  std::string_view name;
};

// The IANA registry of resource record types, sorted by number.
constexpr TypeEntry kTypes[] = {
    {1, "A"},           {2, "NS"},         {3, "MD"},        {4, "MF"},       {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},         {8, "MG"},        {9, "MR"},       {10, "NULL"},
    {11, "WKS"},        {12, "PTR"},       {13, "HINFO"},    {14, "MINFO"},   {15, "MX"},
    {16, "TXT"},        {17, "RP"},        {18, "AFSDB"},    {19, "X25"},     {20, "ISDN"},
    {21, "RT"},         {22, "NSAP"},      {23, "NSAP-PTR"}, {24, "SIG"},     {25, "KEY"},
    {26, "PX"},         {27, "GPOS"},      {28, "AAAA"},     {29, "LOC"},     {30, "NXT"},
    {31, "EID"},        {32, "NIMLOC"},    {33, "SRV"},      {34, "ATMA"},    {35, "NAPTR"},
    {36, "KX"},         {37, "CERT"},      {38, "A6"},       {39, "DNAME"},   {40, "SINK"},
    {41, "OPT"},        {42, "APL"},       {43, "DS"},       {44, "SSHFP"},   {45, "IPSECKEY"},
    {46, "RRSIG"},      {47, "NSEC"},      {48, "DNSKEY"},   {49, "DHCID"},   {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},      {53, "SMIMEA"},   {55, "HIP"},     {56, "NINFO"},
    {57, "RKEY"},       {58, "TALINK"},    {59, "CDS"},      {60, "CDNSKEY"}, {61, "OPENPGPKEY"},
    {62, "CSYNC"},      {63, "ZONEMD"},    {64, "SVCB"},     {65, "HTTPS"},   {99, "SPF"},
    {100, "UINFO"},     {101, "UID"},      {102, "GID"},     {103, "UNSPEC"}, {104, "NID"},
    {105, "L32"},       {106, "L64"},      {107, "LP"},      {108, "EUI48"},  {109, "EUI64"},
    {249, "TKEY"},      {250, "TSIG"},     {251, "IXFR"},    {252, "AXFR"},   {253, "MAILB"},
    {254, "MAILA"},     {255, "ANY"},      {256, "URI"},     {257, "CAA"},    {258, "AVC"},
    {259, "DOA"},       {260, "AMTRELAY"}, {261, "RESINFO"}, {32768, "TA"},   {32769, "DLV"},
};

// The index is the response code, so the order is fixed. RcodeErrors below builds one failure per
// entry; its size must grow along with this array.
constexpr std::string_view kRcodeTexts[] = {
    "success", "format error", "server failure", "name error", "not implemented", "refused",
};

// The failures are made once, on the first call, and kept. Making them anew per call would break
// RcodeOfError, since two failures with equal text do not match each other.
const std::array<Error, 6>& RcodeErrors() {
  static const NoDestructor<std::array<Error, 6>> errors(std::array<Error, 6>{
      Error::New(std::string(kRcodeTexts[0])), Error::New(std::string(kRcodeTexts[1])),
      Error::New(std::string(kRcodeTexts[2])), Error::New(std::string(kRcodeTexts[3])),
      Error::New(std::string(kRcodeTexts[4])), Error::New(std::string(kRcodeTexts[5])),
  });
  return errors.get();
}

}  // namespace

std::string_view TypeName(uint16_t type) {
  size_t lo = 0;
  size_t hi = std::size(kTypes);
  // A match, if there is one, lies in [lo, hi), which holds only while kTypes stays sorted. For 28
  // the first probe is index 45 (type 46), so hi becomes 45; the next is index 22 (type 23), so lo
  // becomes 23.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTypes[mid].type == type) return kTypes[mid].name;
    if (kTypes[mid].type < type) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {};
}

std::string TypeToString(uint16_t type) {
  std::string_view name = TypeName(type);
  if (!name.empty()) return std::string(name);
  return "TYPE" + std::to_string(type);
}

std::optional<uint16_t> TypeFromName(std::string_view name) {
  // The table is ordered by number, not by name, so a name needs a full scan. The comparison is
  // exact, letter case included.
  for (const auto& entry : kTypes) {
    if (entry.name == name) return entry.type;
  }
  return std::nullopt;
}

std::string ClassToString(uint16_t dns_class) {
  switch (dns_class) {
    case kClassIN:
      return "IN";
    case kClassCH:
      return "CH";
    case kClassHS:
      return "HS";
    case kClassNONE:
      return "NONE";
    case kClassANY:
      return "ANY";
    default:
      return "CLASS" + std::to_string(dns_class);
  }
}

std::string RcodeText(uint16_t rcode) {
  if (rcode < std::size(kRcodeTexts)) return std::string(kRcodeTexts[rcode]);
  return "response code " + std::to_string(rcode);
}

Error RcodeError(uint16_t rcode) {
  // The bound keeps the index inside the shared set; other codes get a new failure that
  // RcodeOfError will not recognise.
  if (rcode < RcodeErrors().size()) return RcodeErrors()[rcode];
  return Error::New(RcodeText(rcode));
}

std::optional<uint16_t> RcodeOfError(const Error& err) {
  // An empty Error means nothing failed, which is different from response code 0.
  if (!err) return std::nullopt;
  const auto& errors = RcodeErrors();
  for (uint16_t code = 0; code < errors.size(); ++code) {
    if (err.Is(errors[code])) return code;
  }
  return std::nullopt;
}

}  // namespace tarvex::dns::message
