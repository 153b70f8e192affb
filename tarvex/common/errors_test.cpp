/*
 * Checks the table of shared error values, where a row pairs the object an accessor returns with
 * the message and error code it must carry. Three tests walk the same table: the first compares
 * text and code, the second compares the rows with one another to prove that identity does not
 * come from text, and the third wraps and joins the entries and looks for them again. Row
 * addresses stand for identity in the second test, so the table has to be one object that outlives
 * the calls returning it.
 */
#include "tarvex/common/errors.h"

#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// One expected row. `error` is a reference, so a row watches the accessor's own object rather than
// a copy, and that object has to outlive the table.
struct Entry {
  const char* name;
  const Error& error;
  std::string text;
  std::error_code code;  // empty for entries without one
};

// Codes made here belong to the generic category. Comparing two `std::error_code` values compares
// category as well as number, so an entry holding the same number in the system category would not
// match.
std::error_code Code(std::errc e) { return std::make_error_code(e); }

// The vector is a function-local static, built on the first call. Later calls return the same rows
// at the same addresses, which the pairwise test depends on.
const std::vector<Entry>& Catalogue() {
  // Rows may share a text or a code and still be separate failures: ErrEOF and ErrSniffEOF both
  // read "EOF", and ErrInvalidArgument and ErrSniffMismatch both carry `invalid_argument`. An
  // empty `{}` is a default code with value 0, which converts to false.
  static const std::vector<Entry> entries = {
      {"ErrEOF", ErrEOF(), "EOF", {}},
      {"ErrClosed", ErrClosed(), "use of closed network connection", {}},
      {"ErrTimeout", ErrTimeout(), "i/o timeout", {}},
      {"ErrUnexpectedEOF", ErrUnexpectedEOF(), "unexpected EOF", {}},
      {"ErrVarintOverflow", ErrVarintOverflow(), "varint overflows a 64-bit integer", {}},
      {"ErrUnexpectedEnd", ErrUnexpectedEnd(), "unexpected end of data", {}},
      {"ErrShortBuffer", ErrShortBuffer(), "short buffer", Code(std::errc::no_buffer_space)},
      {"ErrNoDeadline", ErrNoDeadline(), "read deadline not supported",
       Code(std::errc::operation_not_supported)},
      {"ErrPipeFault", ErrPipeFault(), "injected pipe failure", {}},
      {"ErrFileClosed", ErrFileClosed(), "file already closed", {}},
      {"ErrCanceled", ErrCanceled(), "context canceled", {}},
      {"ErrDeadlineExceeded", ErrDeadlineExceeded(), "context deadline exceeded", {}},
      {"ErrWorkerQueueFull", ErrWorkerQueueFull(), "worker pool queue is full", {}},
      {"ErrWorkerPoolClosed", ErrWorkerPoolClosed(), "worker pool closed", {}},
      {"ErrNoHandler", ErrNoHandler(), "no handler for this connection", {}},
      {"ErrInvalidArgument", ErrInvalidArgument(), "invalid argument",
       Code(std::errc::invalid_argument)},
      {"ErrTLSRequired", ErrTLSRequired(), "TLS required", {}},
      {"ErrMissingIPv4Range", ErrMissingIPv4Range(), "missing IPv4 fakeip address range", {}},
      {"ErrMissingIPv6Range", ErrMissingIPv6Range(), "missing IPv6 fakeip address range", {}},
      {"ErrUnexpectedSliceSize", ErrUnexpectedSliceSize(), "unexpected slice size", {}},
      {"ErrResponseRejected", ErrResponseRejected(), "response rejected", {}},
      {"ErrResponseRejectedCached", ErrResponseRejectedCached(), "response rejected: cached", {}},
      {"ErrNoRawSupport", ErrNoRawSupport(), "no raw query support by current transport", {}},
      {"ErrInvalidServerAddress", ErrInvalidServerAddress(), "invalid server address", {}},
      {"ErrStaticInternal", ErrStaticInternal(), "Internal", {}},
      {"ErrStaticNotFound", ErrStaticNotFound(), "NotFound", {}},
      {"ErrSniffMismatch", ErrSniffMismatch(), "Invalid argument",
       Code(std::errc::invalid_argument)},
      {"ErrSniffEOF", ErrSniffEOF(), "EOF", {}},
      {"ErrNeedMorePacket",
       ErrNeedMorePacket(),
       "need more packet for chromium QUIC connection",
       {}},
      {"ErrSessionClosed", ErrSessionClosed(), "session closed", {}},
      {"ErrStreamReset", ErrStreamReset(), "stream reset", {}},
      {"ErrAuthentication", ErrAuthentication(), "cipher: message authentication failed", {}},
      {"ErrBadHeaderType", ErrBadHeaderType(), "bad header type", {}},
      {"ErrBadTimestamp", ErrBadTimestamp(), "bad timestamp", {}},
      {"ErrBadRequestSalt", ErrBadRequestSalt(), "bad request salt", {}},
      {"ErrBadPacket", ErrBadPacket(), "bad packet", {}},
      {"ErrUDPUnsupported", ErrUDPUnsupported(), "socks4: udp unsupported", {}},
      {"ErrAddressTypeNotSupported",
       ErrAddressTypeNotSupported(),
       "address type not supported",
       {}},
      {"ErrKeyTooLong", ErrKeyTooLong(), "key too long for the cache file", {}},
      {"ErrBucketNotFound", ErrBucketNotFound(), "bucket not found", {}},
      {"ErrDatabaseNotOpen", ErrDatabaseNotOpen(), "database not open", {}},
      {"ErrCacheFileTimeout", ErrCacheFileTimeout(), "timeout", {}},
      {"ErrInvalidDatabase", ErrInvalidDatabase(), "invalid database", {}},
      {"ErrVersionMismatch", ErrVersionMismatch(), "version mismatch", {}},
      {"ErrProcessNotFound", ErrProcessNotFound(), "process not found", {}},
      {"ErrProcessLookupTimedOut", ErrProcessLookupTimedOut(), "process lookup timed out", {}},
      {"ErrNoRouteToInternet", ErrNoRouteToInternet(), "no route to internet", {}},
      {"ErrOutOfMemory", ErrOutOfMemory(), "out of memory", {}},
      {"ErrDatagramTooLarge", ErrDatagramTooLarge(), "netlink: datagram too large", {}},
      {"ErrNtpMismatch", ErrNtpMismatch(), "ntp: reply does not match the request", {}},
  };
  return entries;
}

TEST(ErrorCatalogueTest, EveryEntryKeepsItsTextAndCode) {
  for (const Entry& e : Catalogue()) {
    // An empty error has nothing worth comparing, so ASSERT ends the test at that row, while the
    // EXPECT checks below let the remaining rows run.
    ASSERT_TRUE(e.error) << e.name;
    EXPECT_EQ(e.error.message(), e.text) << e.name;
    EXPECT_EQ(e.error.code(), e.code) << e.name;
  }
}

// Walks the full square of rows, so a pair is tried in both directions and `Is` is tested for
// symmetry too.
TEST(ErrorCatalogueTest, EveryEntryIsOneFailureDistinctFromEveryOther) {
  for (const Entry& a : Catalogue()) {
    for (const Entry& b : Catalogue()) {
      // Both loops run over the same static vector, so equal addresses mean the same row. On the
      // diagonal `Is` must be true; for ErrEOF against ErrSniffEOF it must be false, although
      // their texts are equal.
      EXPECT_EQ(a.error.Is(b.error), &a == &b) << a.name << " against " << b.name;
    }
    // A failure with the same text is another failure.
    EXPECT_FALSE(Error::New(a.text).Is(a.error)) << a.name;
  }
}

TEST(ErrorCatalogueTest, WrappedAndJoinedEntriesAreStillTheEntry) {
  // Made once, outside the loop, and not part of the table, so finding it in `joined` cannot be
  // confused with finding the entry.
  const Error other = Error::New("other");
  for (const Entry& e : Catalogue()) {
    // Built from the inside out: for ErrEOF the inner call gives "inner: EOF" and the outer one
    // "outer: inner: EOF".
    const Error wrapped = Error::Wrap("outer", Error::Wrap("inner", e.error));
    EXPECT_TRUE(wrapped.Is(e.error)) << e.name;
    EXPECT_EQ(wrapped.message(), "outer: inner: " + e.text) << e.name;
    // The entry goes in second place and two wraps deep, so `Is` has to look beyond the first
    // joined error and then down through the wraps.
    const Error joined = Error::Join(other, wrapped);
    EXPECT_TRUE(joined.Is(e.error)) << e.name;
    EXPECT_TRUE(joined.Is(other)) << e.name;
    // A wrap around a join makes the search pass through both kinds of nesting in one chain.
    EXPECT_TRUE(Error::Wrap("outer", joined).Is(e.error)) << e.name;
    // Rows without a code are skipped, because there is no code to look for in the joined error.
    if (e.code) {
      EXPECT_TRUE(joined.Is(e.code)) << e.name;
    }
  }
}

}  // namespace
}  // namespace tarvex
