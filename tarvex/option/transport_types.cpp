// The table of V2Ray transport type keywords and the records they select. The transport records
// are added here as they are written (one `RecordType<...>("keyword")` line each).

#include "tarvex/option/v2ray_transport.h"

namespace tarvex::option {

const TypeTable& TransportTypes() {
  static const TypeTable kTable{std::span<const TypeEntry>()};
  return kTable;
}

}  // namespace tarvex::option
