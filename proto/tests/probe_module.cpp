// Loaded with dlopen by the schema test: it uses the generated messages from a second shared
// object of the same process, as the core library does inside the application.

#include <string>

#include "v2/qcore/qcore.pb.h"

extern "C" int quarn_proto_probe_encode(char* out, int size) {
  qcore::CoreInfoResponse reply;
  reply.set_core_state(qcore::STARTED);
  reply.set_message("probe");
  std::string bytes = reply.SerializeAsString();
  if (static_cast<int>(bytes.size()) > size) return -1;
  bytes.copy(out, bytes.size());
  return static_cast<int>(bytes.size());
}
