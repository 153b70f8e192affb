#pragma once

// The WARP account client: registers device identities with the WARP account service (applying
// a WARP+ licence key when one is given), deletes them, and picks service endpoints.
//
//   auto client = NewAccountClient({});                  // the service itself
//   auto identity = client->Register(licence_key, log);  // one network round (two with a key)
//   client->Delete(identity->access_token, identity->device_id);
//
// The service speaks JSON over HTTPS:
//   POST   <base>/reg               {"key": <X25519 public key>, "tos": <time>, "type", "locale"}
//          -> {"id", "token", "account": {"account_type", "warp_plus"},
//              "config": {"client_id", "peers": [{"public_key", "endpoint": {"host"}}],
//                         "interface": {"addresses": {"v4", "v6"}}}}
//   PUT    <base>/reg/<id>/account  {"license": <key>} (bearer token) -> {"account_type", "warp_plus"}
//   DELETE <base>/reg/<id>          (bearer token)
// Calls block the calling thread for at most the request time limit each.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"

namespace core::v2::warp {

struct Peer {
  std::string public_key;
  std::string endpoint_host;
};

// A registered device.
struct Identity {
  std::string private_key;  // X25519, standard base64
  std::string account_type;
  bool warp_plus = false;
  std::string ipv4;  // interface addresses, without prefix length
  std::string ipv6;
  std::vector<Peer> peers;
  std::string client_id;  // base64; its first three bytes are the reserved bytes
  std::string device_id;
  std::string access_token;
};

// Progress lines of a registration. They never carry keys or tokens.
using Logger = std::function<void(std::string_view line)>;

class AccountClient {
 public:
  virtual ~AccountClient() = default;
  // A new device identity with a fresh key pair; with a non-empty `licence_key` the key is
  // applied to its account.
  virtual tarvex::Result<Identity> Register(const std::string& licence_key,
                                            const Logger& log) = 0;
  virtual tarvex::Status Delete(const std::string& access_token, const std::string& device_id) = 0;
  // A random service address (no port), IPv6 when asked.
  virtual std::string RandomEndpoint(bool ipv6) = 0;
  // A random service port (never 0).
  virtual uint16_t RandomPort() = 0;
};

inline constexpr char kDefaultBaseUrl[] = "https://api.cloudflareclient.com/v0a2158";

struct ClientOptions {
  std::string base_url = kDefaultBaseUrl;
  // Each request, answer included.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // PEM certificates to trust in place of the system's roots; empty for the system's.
  std::string ca_pem;
  // Service endpoints: IPv4 /24 networks and IPv6 /48 networks (a random host inside one is
  // chosen), and the ports the service answers on.
  std::vector<std::string> ipv4_networks = {"162.159.192.0", "162.159.193.0", "162.159.195.0",
                                            "188.114.96.0",  "188.114.97.0",  "188.114.98.0",
                                            "188.114.99.0"};
  std::vector<std::string> ipv6_networks = {"2606:4700:d0::", "2606:4700:d1::"};
  std::vector<uint16_t> ports = {500,  854,  859,  864,  878,  880,  890,  891,  894,  903,
                                 908,  928,  934,  939,  942,  943,  945,  946,  955,  968,
                                 987,  988,  1002, 1010, 1014, 1018, 1070, 1074, 1180, 1387,
                                 1701, 1843, 2371, 2408, 2506, 3138, 3476, 3581, 3854, 4177,
                                 4198, 4233, 4500, 5279, 5956, 7103, 7152, 7156, 7281, 7559,
                                 8319, 8742, 8854, 8886};
};

std::shared_ptr<AccountClient> NewAccountClient(ClientOptions options);

struct KeyPair {
  std::string private_key;  // standard base64 of 32 bytes
  std::string public_key;
};

// A fresh X25519 key pair.
tarvex::Result<KeyPair> GenerateKeyPair();

// The X25519 public key of a private key (standard base64 both).
tarvex::Result<std::string> PublicKeyOf(std::string_view private_key);

}  // namespace core::v2::warp
