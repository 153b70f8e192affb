/*
 * Declares the TLS settings that a document may give for the listening and the dialing side, as
 * plain records that only carry values. A record's Fields hands its keys and members to a visitor,
 * so one list serves reading and writing alike, and nested blocks bring their own Fields. Optional
 * blocks keep an absent key distinct from a block given with default values. The containers at the
 * end let generic code copy the whole block out and put a changed one back.
 */
#pragma once

// TLS blocks of inbound and outbound records, with ACME, ECH, uTLS, Reality and the ClientHello
// tricks. Records keep their `tls` key through `InboundTLSOptionsContainer` or
// `OutboundTLSOptionsContainer`, which add the access operations and no key of their own.
//
// `certificate_path`, `key_path`, `config_path` and the ACME `data_directory` are file paths
// taken from the document as they stand.

#include <optional>
#include <string>

#include "tarvex/option/acme_dns01.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/shared_blocks.h"
#include "tarvex/option/types.h"

namespace tarvex::option {

// Credentials that bind an ACME account to an account the user already holds at the certificate
// authority: key_id names the MAC key, mac_key is its secret.
struct ACMEExternalAccountOptions {
  std::string key_id;
  std::string mac_key;

  template <class V>
  void Fields(V& v) {
    v("key_id", key_id);
    v("mac_key", mac_key);
  }
};

struct InboundACMEOptions {
  Listable<std::string> domain;
  std::string data_directory;
  std::string default_server_name;
  std::string email;
  std::string provider;
  // Both challenge switches are phrased as disabling, so a document that omits them leaves HTTP-01
  // and TLS-ALPN-01 allowed.
  bool disable_http_challenge = false;
  bool disable_tls_alpn_challenge = false;
  uint16_t alternative_http_port = 0;
  uint16_t alternative_tls_port = 0;
  std::optional<ACMEExternalAccountOptions> external_account;
  std::optional<ACMEDNS01ChallengeOptions> dns01_challenge;

  template <class V>
  void Fields(V& v) {
    v("domain", domain);
    v("data_directory", data_directory);
    v("default_server_name", default_server_name);
    v("email", email);
    v("provider", provider);
    v("disable_http_challenge", disable_http_challenge);
    v("disable_tls_alpn_challenge", disable_tls_alpn_challenge);
    v("alternative_http_port", alternative_http_port);
    v("alternative_tls_port", alternative_tls_port);
    v("external_account", external_account);
    v("dns01_challenge", dns01_challenge);
  }
};

// ECH for the side that decrypts the ClientHello: it holds keys, where OutboundECHOptions holds
// the public config that clients encrypt to.
struct InboundECHOptions {
  bool enabled = false;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
  Listable<std::string> key;
  std::string key_path;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
    v("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
    v("key", key);
    v("key_path", key_path);
  }
};

struct OutboundECHOptions {
  bool enabled = false;
  bool pq_signature_schemes_enabled = false;
  bool dynamic_record_sizing_disabled = false;
  Listable<std::string> config;
  std::string config_path;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("pq_signature_schemes_enabled", pq_signature_schemes_enabled);
    v("dynamic_record_sizing_disabled", dynamic_record_sizing_disabled);
    v("config", config);
    v("config_path", config_path);
  }
};

// uTLS imitates the ClientHello of a known client; fingerprint picks which one and is kept here as
// unchecked text.
struct OutboundUTLSOptions {
  bool enabled = false;
  std::string fingerprint;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("fingerprint", fingerprint);
  }
};

// The server that unauthenticated Reality clients are passed to, and how to dial it.
struct InboundRealityHandshakeOptions : ServerBlock, DialerBlock {
  // Embed flattens both blocks into the handshake object itself: server and server_port stand
  // beside the dialer keys, with no nested object. The two blocks must therefore keep their key
  // names distinct.
  template <class V>
  void Fields(V& v) {
    v.Embed(server);
    v.Embed(dialer);
  }
};

// Server half of Reality. private_key pairs with the client's public_key, and short_id is a list
// here because one server may accept several ids while a client presents one.
struct InboundRealityOptions {
  bool enabled = false;
  InboundRealityHandshakeOptions handshake;  // held by value: always written
  std::string private_key;
  Listable<std::string> short_id;
  Duration max_time_difference;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("handshake", handshake);
    v("private_key", private_key);
    v("short_id", short_id);
    v("max_time_difference", max_time_difference);
  }
};

struct OutboundRealityOptions {
  bool enabled = false;
  std::string public_key;
  std::string short_id;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("public_key", public_key);
    v("short_id", short_id);
  }
};

struct TLSTricksOptions {
  bool mixedcase_sni = false;
  std::string padding_mode;
  std::string padding_size;
  std::string padding_sni;

  template <class V>
  void Fields(V& v) {
    v("mixedcase_sni", mixedcase_sni);
    v("padding_mode", padding_mode);
    v("padding_size", padding_size);
    v("padding_sni", padding_sni);
  }
};

// Combinations are held as given: an inline certificate, certificate_path and acme can all be set
// at once, and choosing among them is not done here.
struct InboundTLSOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  Listable<std::string> alpn;
  std::string min_version;
  std::string max_version;
  Listable<std::string> cipher_suites;
  Listable<std::string> certificate;
  std::string certificate_path;
  Listable<std::string> key;
  std::string key_path;
  std::optional<InboundACMEOptions> acme;
  std::optional<InboundECHOptions> ech;
  std::optional<InboundRealityOptions> reality;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("server_name", server_name);
    v("insecure", insecure);
    v("alpn", alpn);
    v("min_version", min_version);
    v("max_version", max_version);
    v("cipher_suites", cipher_suites);
    v("certificate", certificate);
    v("certificate_path", certificate_path);
    v("key", key);
    v("key_path", key_path);
    v("acme", acme);
    v("ech", ech);
    v("reality", reality);
  }
};

// Has no key, key_path or acme, since this side verifies a certificate instead of presenting its
// own.
struct OutboundTLSOptions {
  bool enabled = false;
  bool disable_sni = false;
  std::string server_name;
  bool insecure = false;
  Listable<std::string> alpn;
  std::string min_version;
  std::string max_version;
  Listable<std::string> cipher_suites;
  Listable<std::string> certificate;
  std::string certificate_path;
  std::optional<OutboundECHOptions> ech;
  std::optional<OutboundUTLSOptions> utls;
  std::optional<OutboundRealityOptions> reality;
  std::optional<TLSTricksOptions> tls_tricks;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("disable_sni", disable_sni);
    v("server_name", server_name);
    v("insecure", insecure);
    v("alpn", alpn);
    v("min_version", min_version);
    v("max_version", max_version);
    v("cipher_suites", cipher_suites);
    v("certificate", certificate);
    v("certificate_path", certificate_path);
    v("ech", ech);
    v("utls", utls);
    v("reality", reality);
    v("tls_tricks", tls_tricks);
  }
};

// Base of the records whose `tls` key holds an InboundTLSOptions. The record declares
// `v("tls", tls)` at its place among its keys.
struct InboundTLSOptionsContainer {
  std::optional<InboundTLSOptions> tls;  // absent when not given

  // Returns a copy, nested blocks included: changes to it reach the record only through
  // ReplaceInboundTLSOptions.
  std::optional<InboundTLSOptions> TakeInboundTLSOptions() const { return tls; }
  // Replaces the whole block without merging; passing std::nullopt removes it, as if tls had never
  // been given. The by-value parameter lets a caller move a large block in.
  void ReplaceInboundTLSOptions(std::optional<InboundTLSOptions> options) {
    tls = std::move(options);
  }
};

// Base of the records whose `tls` key holds an OutboundTLSOptions.
struct OutboundTLSOptionsContainer {
  // This base has no Fields, so a derived record that does not pass tls to its visitor neither
  // reads nor writes it.
  std::optional<OutboundTLSOptions> tls;  // absent when not given

  std::optional<OutboundTLSOptions> TakeOutboundTLSOptions() const { return tls; }
  void ReplaceOutboundTLSOptions(std::optional<OutboundTLSOptions> options) {
    tls = std::move(options);
  }
};

}  // namespace tarvex::option
