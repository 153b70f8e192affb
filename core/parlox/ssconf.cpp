// ssconf links name an HTTPS address whose answer holds the shadowsocks settings.

#include <chrono>

#include "core/parlox/parsers.h"
#include "core/parlox/url.h"
#include "core/v2/qcommon/request/request.h"

namespace core::parlox {

using tarvex::Result;
namespace option = tarvex::option;

Result<option::Outbound> BeepassTarvex(std::string_view link) {
  TVX_ASSIGN_OR_RETURN(RawUrl url, ParseRawUrl(link));
  // The link's query and fragment stay here; only host, port and path are asked for. The answer
  // is a few hundred bytes: a small cap and a time limit keep a bad server from holding up the
  // whole conversion.
  v2::qcommon::request::Options options;
  options.timeout = std::chrono::seconds(15);
  options.max_body_size = size_t{64} << 10;
  TVX_ASSIGN_OR_RETURN(auto response,
                       v2::qcommon::request::Get("https://" + url.HostPort() + url.path, options));
  return ParseSSConfAnswer(response.body, url.fragment);
}

}  // namespace core::parlox
