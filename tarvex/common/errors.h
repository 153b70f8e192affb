#pragma once

// The engine's error catalogue: every failure that callers tell apart with `Error::Is` (or by
// identity) is defined here, once, as a function returning the same `Error` on every call.
// Two failures with the same text are still different failures, so code that produces one of
// these must return the entry, never a fresh `Error::New` of its text.
//
// Texts are part of the interface (logs, tests and peers read them): each comment starts with
// the entry's text, then says when it is returned. Packages that used to declare an entry keep
// a using-declaration for it in their own namespace, so `adapter::ErrEOF()` names the entry
// below.

#include "tarvex/common/error.h"

namespace tarvex {

// ---- Streams and I/O ---------------------------------------------------------------------

// "EOF": the clean end of a stream; the peer finished sending.
const Error& ErrEOF();
// "use of closed network connection": an operation on a connection that was closed locally.
const Error& ErrClosed();
// "i/o timeout": a read or write that passed its deadline.
const Error& ErrTimeout();
// "unexpected EOF": a stream or a byte buffer ended inside an item that had begun.
const Error& ErrUnexpectedEOF();
// "varint overflows a 64-bit integer": a varint of more than ten bytes, or whose tenth byte
// carries more than one bit.
const Error& ErrVarintOverflow();
// "unexpected end of data": a read of the binary rule-set format needs more bytes than are left.
const Error& ErrUnexpectedEnd();
// "short buffer" (carries ENOBUFS): the sniff buffer is full and no sniffer has decided.
const Error& ErrShortBuffer();
// "read deadline not supported" (carries EOPNOTSUPP): a stream that cannot take the read
// deadline sniffing needs.
const Error& ErrNoDeadline();
// "injected pipe failure": what the failing operations of an in-memory pipe end with once its
// fault mode answers.
const Error& ErrPipeFault();
// "file already closed": a reply written to the packet connection of a closing inbound, or a
// second close of an engine.
const Error& ErrFileClosed();

// ---- Context, tasks and hand-over --------------------------------------------------------

// "context canceled": the error of a context cancelled through its `CancelFunc`.
const Error& ErrCanceled();
// "context deadline exceeded": the error of a context whose deadline has passed.
const Error& ErrDeadlineExceeded();
// "worker pool queue is full": a task offered to a worker pool whose queue has no room.
const Error& ErrWorkerQueueFull();
// "worker pool closed": a task offered to a worker pool that was closed.
const Error& ErrWorkerPoolClosed();
// "no handler for this connection": a connection handed to an adapter that has no handler for
// its kind (stream or packets).
const Error& ErrNoHandler();

// ---- Arguments, options and configuration ------------------------------------------------

// "invalid argument" (carries EINVAL): a call with an argument the callee cannot take (an
// unknown network, a missing message, an unsupported version, an operation the component does
// not offer).
const Error& ErrInvalidArgument();
// "TLS required": a component that cannot run without TLS was configured without it.
const Error& ErrTLSRequired();
// "missing IPv4 fakeip address range": an IPv4 fake address asked of a store without an IPv4
// range.
const Error& ErrMissingIPv4Range();
// "missing IPv6 fakeip address range": an IPv6 fake address asked of a store without an IPv6
// range.
const Error& ErrMissingIPv6Range();
// "unexpected slice size": a saved fake-address item of a length its value cannot have.
const Error& ErrUnexpectedSliceSize();

// ---- DNS ---------------------------------------------------------------------------------

// "response rejected": a response check refused the answer.
const Error& ErrResponseRejected();
// "response rejected: cached": the rejected-response store remembers a refusal for the same
// server, name and type, so no query was sent.
const Error& ErrResponseRejectedCached();
// "no raw query support by current transport": a question other than A or AAAA for a server
// that only looks names up.
const Error& ErrNoRawSupport();
// "invalid server address": a server address whose host is neither an address nor a name.
const Error& ErrInvalidServerAddress();
// "Internal": the static lookup refuses an internal name (when told to refuse them).
const Error& ErrStaticInternal();
// "NotFound": the static lookup has no address for the name.
const Error& ErrStaticNotFound();

// ---- Sniffing ----------------------------------------------------------------------------

// "Invalid argument" (carries EINVAL, text of the code): the bytes are not of the sniffer's
// protocol.
const Error& ErrSniffMismatch();
// "EOF": the bytes ended before the sniffer could decide. Not the stream end `ErrEOF()`: more
// bytes may still come.
const Error& ErrSniffEOF();
// "need more packet for chromium QUIC connection": the first packet's ClientHello is
// incomplete; the caller reads one more packet of the flow and sniffs again with the same
// record.
const Error& ErrNeedMorePacket();

// ---- Multiplexing ------------------------------------------------------------------------

// "session closed": an operation on a multiplexed session (or one of its streams) that was
// closed without a more specific error.
const Error& ErrSessionClosed();
// "stream reset": the peer reset a multiplexed stream.
const Error& ErrStreamReset();

// ---- Proxy protocols ---------------------------------------------------------------------

// "cipher: message authentication failed": an AEAD chunk or packet that does not open under
// the key (a forged or corrupt stream, or a wrong password).
const Error& ErrAuthentication();
// "bad header type": a Shadowsocks 2022 response whose header is not of the server type.
const Error& ErrBadHeaderType();
// "bad timestamp": a Shadowsocks 2022 response whose time is too far from the local clock.
const Error& ErrBadTimestamp();
// "bad request salt": a Shadowsocks 2022 response that does not echo the request's salt.
const Error& ErrBadRequestSalt();
// "bad packet": a Shadowsocks packet too short for its salt, header or tag.
const Error& ErrBadPacket();
// "socks4: udp unsupported": UDP asked of a SOCKS 4 or 4a server.
const Error& ErrUDPUnsupported();
// "address type not supported": a SOCKS request naming an address type the inbound does not
// know.
const Error& ErrAddressTypeNotSupported();

// ---- Cache file --------------------------------------------------------------------------

// "key too long for the cache file": a key longer than the file's records can hold.
const Error& ErrKeyTooLong();
// "bucket not found": a read of a bucket the file does not have.
const Error& ErrBucketNotFound();
// "database not open": an operation on a cache file that is not open (or was closed).
const Error& ErrDatabaseNotOpen();
// "timeout": the cache file's lock was not obtained in time.
const Error& ErrCacheFileTimeout();
// "invalid database": the file is not a database of this format, or is damaged.
const Error& ErrInvalidDatabase();
// "version mismatch": the file was written by an incompatible version of the database.
const Error& ErrVersionMismatch();

// ---- Platform and system -----------------------------------------------------------------

// "process not found": no socket of the network matches, or no readable process holds it
// (sockets of the kernel, or of processes whose descriptors the caller may not read).
const Error& ErrProcessNotFound();
// "process lookup timed out": the system's socket table did not answer before the deadline.
const Error& ErrProcessLookupTimedOut();
// "no route to internet": the network monitor finds no default interface.
const Error& ErrNoRouteToInternet();
// "out of memory": the connection tracker's memory limit was reached.
const Error& ErrOutOfMemory();
// "netlink: datagram too large": a netlink reply larger than the receive buffer.
const Error& ErrDatagramTooLarge();
// "ntp: reply does not match the request": an NTP reply that does not echo the request's
// transmit time (a stray or forged datagram).
const Error& ErrNtpMismatch();

}  // namespace tarvex
