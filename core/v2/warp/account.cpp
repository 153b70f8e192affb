#include "core/v2/warp/account.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/v2/qcommon/request/request.h"
#include "tarvex/common/base64/base64.h"

namespace core::v2::warp {

namespace {

namespace base64 = tarvex::common::base64;
namespace httpclient = tarvex::common::httpclient;
using nlohmann::json;
using tarvex::Error;
using tarvex::Ok;
using tarvex::Result;
using tarvex::Status;

constexpr size_t kKeySize = 32;

uint32_t RandomNumber() {
  uint32_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof(n)) != 1) {
    n = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return n;
}

// Device ids name a path segment of the service's URLs: only their own alphabet passes.
bool IsPlainId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string Text(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const json& Member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string TermsTime() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

class HttpAccountClient final : public AccountClient {
 public:
  explicit HttpAccountClient(ClientOptions options) : options_(std::move(options)) {
    while (!options_.base_url.empty() && options_.base_url.back() == '/') options_.base_url.pop_back();
  }

  Result<Identity> Register(const std::string& licence_key, const Logger& log) override {
    TVX_ASSIGN_OR_RETURN(KeyPair keys, GenerateKeyPair());
    if (log) log("[Warp] registering a new device");
    json body = {{"key", keys.public_key},
                 {"install_id", ""},
                 {"fcm_token", ""},
                 {"tos", TermsTime()},
                 {"type", "Linux"},
                 {"locale", "en_US"}};
    TVX_ASSIGN_OR_RETURN(json reply, Call("POST", "/reg", "", body.dump(), "register"));
    Identity identity;
    identity.private_key = keys.private_key;
    identity.device_id = Text(reply, "id");
    identity.access_token = Text(reply, "token");
    if (!IsPlainId(identity.device_id) || identity.access_token.empty())
      return Error::New("warp api: register: answer without a device id or token");
    ReadAccount(Member(reply, "account"), identity);
    const json& config = Member(reply, "config");
    identity.client_id = Text(config, "client_id");
    const json& addresses = Member(Member(config, "interface"), "addresses");
    identity.ipv4 = Text(addresses, "v4");
    identity.ipv6 = Text(addresses, "v6");
    if (const json& peers = Member(config, "peers"); peers.is_array()) {
      for (const json& peer : peers) {
        identity.peers.push_back({Text(peer, "public_key"), Text(Member(peer, "endpoint"), "host")});
      }
    }
    if (!licence_key.empty()) {
      if (log) log("[Warp] applying the WARP+ key");
      TVX_ASSIGN_OR_RETURN(json account,
                           Call("PUT", "/reg/" + identity.device_id + "/account",
                                identity.access_token, json{{"license", licence_key}}.dump(),
                                "apply key"));
      ReadAccount(account, identity);
    }
    if (log) log("[Warp] device registered, account type " + identity.account_type);
    return identity;
  }

  Status Delete(const std::string& access_token, const std::string& device_id) override {
    if (!IsPlainId(device_id)) return Error::New("warp api: delete: invalid device id");
    auto reply = Call("DELETE", "/reg/" + device_id, access_token, "", "delete");
    if (!reply.ok()) return reply.error();
    return Ok();
  }

  std::string RandomEndpoint(bool ipv6) override {
    const auto& networks = ipv6 ? options_.ipv6_networks : options_.ipv4_networks;
    if (networks.empty()) return ipv6 ? "::1" : "127.0.0.1";
    const std::string& base = networks[RandomNumber() % networks.size()];
    if (!ipv6) {
      in_addr address{};
      if (inet_pton(AF_INET, base.c_str(), &address) != 1) return base;
      uint32_t host = ntohl(address.s_addr);
      host = (host & 0xFFFFFF00u) | (1 + RandomNumber() % 254);
      address.s_addr = htonl(host);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &address, text, sizeof(text));
      return text;
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, base.c_str(), &address) != 1) return base;
    for (int i = 6; i < 16; ++i) address.s6_addr[i] = static_cast<uint8_t>(RandomNumber());
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    return text;
  }

  uint16_t RandomPort() override {
    if (options_.ports.empty()) return 2408;
    uint16_t port = options_.ports[RandomNumber() % options_.ports.size()];
    return port == 0 ? 2408 : port;
  }

 private:
  static void ReadAccount(const json& account, Identity& identity) {
    if (!account.is_object()) return;
    identity.account_type = Text(account, "account_type");
    if (auto it = account.find("warp_plus"); it != account.end() && it->is_boolean())
      identity.warp_plus = it->get<bool>();
  }

  Result<json> Call(const char* method, const std::string& path, const std::string& token,
                    std::string body, std::string_view step) {
    httpclient::Request request;
    request.method = method;
    request.url = options_.base_url + path;
    request.headers.push_back({"Accept", "application/json"});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + token});
    request.body = std::move(body);
    qcommon::request::Options limits;
    limits.timeout = options_.timeout;
    limits.max_body_size = size_t{1} << 20;
    limits.ca_pem = options_.ca_pem;
    auto reply = qcommon::request::Do(std::move(request), limits);
    const std::string prefix = "warp api: " + std::string(step);
    if (!reply.ok()) return Error::Wrap(prefix, reply.error());
    if (reply->status < 200 || reply->status > 299)
      return Error::New(prefix + ": status " + reply->Status());
    if (reply->body.empty()) return json::object();
    try {
      return json::parse(reply->body);
    } catch (const std::exception& e) {
      return Error::New(prefix + ": answer is not JSON");
    }
  }

  ClientOptions options_;
};

}  // namespace

std::shared_ptr<AccountClient> NewAccountClient(ClientOptions options) {
  return std::make_shared<HttpAccountClient>(std::move(options));
}

Result<KeyPair> GenerateKeyPair() {
  std::array<uint8_t, kKeySize> secret{};
  if (RAND_bytes(secret.data(), secret.size()) != 1)
    return Error::New("warp: secure random source failed");
  // Clamped as X25519 private keys are written by WireGuard tools.
  secret[0] &= 248;
  secret[31] = static_cast<uint8_t>((secret[31] & 127) | 64);
  std::string private_key = base64::Encode(std::span<const uint8_t>(secret));
  TVX_ASSIGN_OR_RETURN(std::string public_key, PublicKeyOf(private_key));
  return KeyPair{std::move(private_key), std::move(public_key)};
}

Result<std::string> PublicKeyOf(std::string_view private_key) {
  auto secret = base64::Decode(private_key);
  if (!secret.ok() || secret->size() != kKeySize) return Error::New("warp: invalid private key");
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(secret->data()), kKeySize);
  if (key == nullptr) return Error::New("warp: invalid private key");
  std::array<uint8_t, kKeySize> pub{};
  size_t size = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, pub.data(), &size) == 1 && size == kKeySize;
  EVP_PKEY_free(key);
  if (!ok) return Error::New("warp: public key derivation failed");
  return base64::Encode(std::span<const uint8_t>(pub));
}

}  // namespace core::v2::warp
