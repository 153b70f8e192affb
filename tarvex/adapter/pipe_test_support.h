#pragma once

// Cutting an exchange at every operation of a pipe end, for handshake tests (header-only;
// tests only).
//
//   size_t cuts = adapter::testing::FailAtEveryOperation(
//       adapter::testing::FaultyEnd::kA, [&](const adapter::PipeFault& fault) -> Status {
//         auto [client, server] = adapter::MakePipe(ex, fault);
//         ...                      // the whole exchange, as one status
//       });

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/error.h"

namespace tarvex::adapter::testing {

// The end of the pipe whose operations fail: the first one `MakePipe` returns, or the second.
enum class FaultyEnd { kA, kB };

// Runs `attempt` (Status(const PipeFault&)) once for each operation index 0, 1, ... with the
// fault at that index on `end`, until a run succeeds. `attempt` builds its pipe with the fault
// it is given and runs the whole exchange, turning everything that went wrong (the code under
// test's failures, and the operations of the test's own peer that it saw fail) into its
// status. Every run in which an operation failed must fail; the first run in which none failed
// must succeed, and ends the loop. Returns the number of failed runs (the operations the
// exchange takes on `end`); a failure is added when `limit` runs do not get through.
template <class Attempt>
size_t FailAtEveryOperation(FaultyEnd end, Attempt&& attempt, size_t limit = 1000) {
  for (size_t at = 0; at < limit; ++at) {
    SCOPED_TRACE("pipe operation " + std::to_string(at) + " fails");
    PipeFault fault;
    (end == FaultyEnd::kA ? fault.a_fails_at : fault.b_fails_at) = at;
    fault.failed = std::make_shared<std::atomic<size_t>>(0);
    Status status = attempt(static_cast<const PipeFault&>(fault));
    if (fault.failed->load() == 0) {
      EXPECT_TRUE(status.ok()) << "no operation failed, yet: " << status.error().message();
      return at;
    }
    if (status.ok()) {
      ADD_FAILURE() << "the exchange succeeded although operation " << at << " failed";
      return at;
    }
  }
  ADD_FAILURE() << "the exchange still fails after " << limit << " runs";
  return limit;
}

}  // namespace tarvex::adapter::testing
