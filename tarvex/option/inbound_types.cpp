// The table of inbound type keywords and the records they select. The per-type records are
// added here as they are written (one `RecordType<...>("keyword")` line each).

#include "tarvex/option/inbound.h"

namespace tarvex::option {

const TypeTable& InboundTypes() {
  static const TypeTable kTable{std::span<const TypeEntry>()};
  return kTable;
}

}  // namespace tarvex::option
