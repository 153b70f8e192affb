// The table of outbound type keywords and the records they select. The per-type records are
// added here as they are written (one `RecordType<...>("keyword")` line each).

#include "tarvex/option/outbound.h"

namespace tarvex::option {

const TypeTable& OutboundTypes() {
  static const TypeEntry kTypes[] = {
      NoRecordType("block"),
      NoRecordType("dns"),
      RecordType<FreeForm>("custom"),
  };
  static const TypeTable kTable{kTypes};
  return kTable;
}

}  // namespace tarvex::option
