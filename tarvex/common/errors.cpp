/*
 * Creates the shared failures that callers recognise by identity. Each function owns one local
 * static, built on the first call and returned by reference from then on, so all callers see the
 * same underlying failure; the language makes that first construction thread-safe. NoDestructor
 * leaves the value usable while other statics are being destroyed. Entries made with `FromCode`
 * also answer `Is` for an error code, while those made with `New` match by identity alone.
 */
#include "tarvex/common/errors.h"

#include <system_error>

namespace tarvex {

// ---- Streams and I/O --------------------------------------------------------------------

const Error& ErrEOF() {
  // The return converts through NoDestructor to a reference into its static storage, not to a
  // temporary, so callers may keep it.
  static const NoDestructor<Error> e = Error::New("EOF");
  return e;
}

// UdpStream returns this for a transfer that fails after its own Close, whatever code the socket
// reported.
const Error& ErrClosed() {
  static const NoDestructor<Error> e = Error::New("use of closed network connection");
  return e;
}

// Carries no error code, so `Is` with std::errc::timed_out is false; compare with the entry
// itself.
const Error& ErrTimeout() {
  static const NoDestructor<Error> e = Error::New("i/o timeout");
  return e;
}

// Unrelated to ErrEOF for `Is`, so a reader that stops quietly at a clean end does not take a
// cut-off item for one.
const Error& ErrUnexpectedEOF() {
  static const NoDestructor<Error> e = Error::New("unexpected EOF");
  return e;
}

// Nine bytes of seven bits hold 63 bits, which leaves room for a single bit in the tenth.
const Error& ErrVarintOverflow() {
  static const NoDestructor<Error> e = Error::New("varint overflows a 64-bit integer");
  return e;
}

const Error& ErrUnexpectedEnd() {
  static const NoDestructor<Error> e = Error::New("unexpected end of data");
  return e;
}

const Error& ErrShortBuffer() {
  // The explicit text replaces the code's own message, while `Is` still finds the code. The code
  // is of the generic category, and equality of error codes compares categories too, so the same
  // number in the system category does not match.
  static const NoDestructor<Error> e =
      Error::FromCode(std::make_error_code(std::errc::no_buffer_space), "short buffer");
  return e;
}

const Error& ErrNoDeadline() {
  // As with the short buffer, the text is fixed here and the code remains available to `Is` and
  // code().
  static const NoDestructor<Error> e = Error::FromCode(std::make_error_code(std::errc::operation_not_supported),
                                         "read deadline not supported");
  return e;
}

const Error& ErrPipeFault() {
  static const NoDestructor<Error> e = Error::New("injected pipe failure");
  return e;
}

// A different failure from ErrClosed; a check for one does not cover the other.
const Error& ErrFileClosed() {
  static const NoDestructor<Error> e = Error::New("file already closed");
  return e;
}

// ---- Context, tasks and hand-over -------------------------------------------------------

const Error& ErrCanceled() {
  static const NoDestructor<Error> e = Error::New("context canceled");
  return e;
}

// Separate from ErrTimeout as well as from ErrCanceled, so code that treats both kinds of expiry
// alike has to test for both.
const Error& ErrDeadlineExceeded() {
  static const NoDestructor<Error> e = Error::New("context deadline exceeded");
  return e;
}

const Error& ErrWorkerQueueFull() {
  static const NoDestructor<Error> e = Error::New("worker pool queue is full");
  return e;
}

const Error& ErrWorkerPoolClosed() {
  static const NoDestructor<Error> e = Error::New("worker pool closed");
  return e;
}

const Error& ErrNoHandler() {
  static const NoDestructor<Error> e = Error::New("no handler for this connection");
  return e;
}

// ---- Arguments, options and configuration -----------------------------------------------

const Error& ErrInvalidArgument() {
  // ErrSniffMismatch carries the same code, so `Is` with that code is true for both and only
  // identity tells them apart.
  static const NoDestructor<Error> e =
      Error::FromCode(std::make_error_code(std::errc::invalid_argument), "invalid argument");
  return e;
}

const Error& ErrTLSRequired() {
  static const NoDestructor<Error> e = Error::New("TLS required");
  return e;
}

const Error& ErrMissingIPv4Range() {
  static const NoDestructor<Error> e = Error::New("missing IPv4 fakeip address range");
  return e;
}

const Error& ErrMissingIPv6Range() {
  static const NoDestructor<Error> e = Error::New("missing IPv6 fakeip address range");
  return e;
}

const Error& ErrUnexpectedSliceSize() {
  static const NoDestructor<Error> e = Error::New("unexpected slice size");
  return e;
}

// ---- DNS --------------------------------------------------------------------------------

const Error& ErrResponseRejected() {
  static const NoDestructor<Error> e = Error::New("response rejected");
  return e;
}

// Does not wrap ErrResponseRejected, so `Is(ErrResponseRejected())` is false for it; a caller that
// handles both refusals must name both.
const Error& ErrResponseRejectedCached() {
  static const NoDestructor<Error> e = Error::New("response rejected: cached");
  return e;
}

const Error& ErrNoRawSupport() {
  static const NoDestructor<Error> e = Error::New("no raw query support by current transport");
  return e;
}

const Error& ErrInvalidServerAddress() {
  static const NoDestructor<Error> e = Error::New("invalid server address");
  return e;
}

const Error& ErrStaticInternal() {
  static const NoDestructor<Error> e = Error::New("Internal");
  return e;
}

const Error& ErrStaticNotFound() {
  static const NoDestructor<Error> e = Error::New("NotFound");
  return e;
}

// ---- Sniffing ---------------------------------------------------------------------------

const Error& ErrSniffMismatch() {
  // Without a text argument the message comes from the code, so its wording is the standard
  // library's.
  static const NoDestructor<Error> e = Error::FromCode(std::make_error_code(std::errc::invalid_argument));
  return e;
}

const Error& ErrSniffEOF() {
  // Shares its text with ErrEOF but not its identity. Because Join drops repeated texts, joining
  // ErrEOF() and then this entry gives back ErrEOF() alone.
  static const NoDestructor<Error> e = Error::New("EOF");
  return e;
}

const Error& ErrNeedMorePacket() {
  static const NoDestructor<Error> e = Error::New("need more packet for chromium QUIC connection");
  return e;
}

// ---- Multiplexing -----------------------------------------------------------------------

const Error& ErrSessionClosed() {
  static const NoDestructor<Error> e = Error::New("session closed");
  return e;
}

const Error& ErrStreamReset() {
  static const NoDestructor<Error> e = Error::New("stream reset");
  return e;
}

// ---- Proxy protocols --------------------------------------------------------------------

const Error& ErrAuthentication() {
  // One entry covers a wrong key and altered bytes, since a failed tag check cannot tell which it
  // was.
  static const NoDestructor<Error> e = Error::New("cipher: message authentication failed");
  return e;
}

const Error& ErrBadHeaderType() {
  static const NoDestructor<Error> e = Error::New("bad header type");
  return e;
}

const Error& ErrBadTimestamp() {
  static const NoDestructor<Error> e = Error::New("bad timestamp");
  return e;
}

const Error& ErrBadRequestSalt() {
  static const NoDestructor<Error> e = Error::New("bad request salt");
  return e;
}

const Error& ErrBadPacket() {
  static const NoDestructor<Error> e = Error::New("bad packet");
  return e;
}

// The text names socks4 though the function name does not, so returning it for another protocol
// would mislead whoever reads the log.
const Error& ErrUDPUnsupported() {
  static const NoDestructor<Error> e = Error::New("socks4: udp unsupported");
  return e;
}

const Error& ErrAddressTypeNotSupported() {
  static const NoDestructor<Error> e = Error::New("address type not supported");
  return e;
}

// ---- Cache file -------------------------------------------------------------------------

const Error& ErrKeyTooLong() {
  static const NoDestructor<Error> e = Error::New("key too long for the cache file");
  return e;
}

const Error& ErrBucketNotFound() {
  static const NoDestructor<Error> e = Error::New("bucket not found");
  return e;
}

const Error& ErrDatabaseNotOpen() {
  static const NoDestructor<Error> e = Error::New("database not open");
  return e;
}

// Not ErrTimeout, whose text is "i/o timeout"; a check for that entry does not match a lock that
// came too late.
const Error& ErrCacheFileTimeout() {
  static const NoDestructor<Error> e = Error::New("timeout");
  return e;
}

const Error& ErrInvalidDatabase() {
  static const NoDestructor<Error> e = Error::New("invalid database");
  return e;
}

const Error& ErrVersionMismatch() {
  static const NoDestructor<Error> e = Error::New("version mismatch");
  return e;
}

// ---- Platform and system ----------------------------------------------------------------

const Error& ErrProcessNotFound() {
  static const NoDestructor<Error> e = Error::New("process not found");
  return e;
}

// Kept apart from ErrProcessNotFound so that a caller can tell a missing answer from an answer
// without a match.
const Error& ErrProcessLookupTimedOut() {
  static const NoDestructor<Error> e = Error::New("process lookup timed out");
  return e;
}

const Error& ErrNoRouteToInternet() {
  static const NoDestructor<Error> e = Error::New("no route to internet");
  return e;
}

// Carries no code, so `Is` with std::errc::not_enough_memory is false.
const Error& ErrOutOfMemory() {
  static const NoDestructor<Error> e = Error::New("out of memory");
  return e;
}

const Error& ErrDatagramTooLarge() {
  static const NoDestructor<Error> e = Error::New("netlink: datagram too large");
  return e;
}

// The prefix is part of the text: wrapping this entry with "ntp" would read "ntp: ntp: reply does
// not match the request".
const Error& ErrNtpMismatch() {
  static const NoDestructor<Error> e = Error::New("ntp: reply does not match the request");
  return e;
}

}  // namespace tarvex
