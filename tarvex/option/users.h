/*
 * Describes credentials and remote ends as plain records. Each record has one Fields template that
 * shows its members to a visitor, so the key names stand in a single place for whatever visitor
 * the codec passes in. kAlwaysWrite keeps a key in the output even when its value is empty, and
 * Embed passes on an inherited block without a key of its own. Nothing here checks the values.
 */
#pragma once

// Users, destinations, handshake servers and peers of the inbound and outbound records.

#include <string>

#include "tarvex/option/bytes.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/shared_blocks.h"

namespace tarvex::option {

// A user of the socks, http, mixed and naive inbounds. The keys are written with capital
// letters and read in any letter case.
struct AuthUser {
  std::string username;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("Username", username, kAlwaysWrite);
    v("Password", password, kAlwaysWrite);
  }
};

struct ShadowsocksUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name, kAlwaysWrite);
    v("password", password, kAlwaysWrite);
  }
};

struct ShadowsocksDestination : ServerBlock {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name, kAlwaysWrite);
    v("password", password, kAlwaysWrite);
    v.Embed(server);
  }
};

struct VMessUser {
  std::string name;
  std::string uuid;
  // Written under the camel-case key alterId and without kAlwaysWrite, so a zero is not forced
  // into the output as an empty name or uuid is.
  int32_t alter_id = 0;

  template <class V>
  void Fields(V& v) {
    v("name", name, kAlwaysWrite);
    v("uuid", uuid, kAlwaysWrite);
    v("alterId", alter_id);
  }
};

struct TrojanUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name, kAlwaysWrite);
    v("password", password, kAlwaysWrite);
  }
};

struct HysteriaUser {
  std::string name;
  // Separate from auth_str, with its own key and type. Both may be set at once, and no choice
  // between them is made here.
  Bytes auth;
  std::string auth_str;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("auth", auth);
    v("auth_str", auth_str);
  }
};

struct ShadowTLSUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("password", password);
  }
};

// The server that a ShadowTLS inbound takes its handshake from, and how to dial it.
struct ShadowTLSHandshakeOptions : ServerBlock, DialerBlock {
  template <class V>
  void Fields(V& v) {
    // The record adds no keys of its own: both inherited blocks are read from the same object.
    v.Embed(server);
    v.Embed(dialer);
  }
};

struct VLESSUser {
  std::string name;
  std::string uuid;
  std::string flow;

  template <class V>
  void Fields(V& v) {
    v("name", name, kAlwaysWrite);
    v("uuid", uuid, kAlwaysWrite);
    v("flow", flow);
  }
};

struct TUICUser {
  std::string name;
  std::string uuid;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("uuid", uuid);
    v("password", password);
  }
};

struct Hysteria2User {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("password", password);
  }
};

struct Hysteria2Obfs {
  std::string type;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v("type", type);
    v("password", password);
  }
};

struct WireGuardPeer : ServerBlock {
  std::string public_key;
  std::string pre_shared_key;
  // Listable takes one bare value as well as an array, and a list with a single entry is written
  // back as the bare value.
  Listable<std::string> allowed_ips;
  Bytes reserved;

  template <class V>
  void Fields(V& v) {
    v.Embed(server);
    v("public_key", public_key);
    v("pre_shared_key", pre_shared_key);
    v("allowed_ips", allowed_ips);
    v("reserved", reserved);
  }
};

}  // namespace tarvex::option
