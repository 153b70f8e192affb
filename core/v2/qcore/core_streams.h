#pragma once

// The observing side of the `Core` service and the two calls that act on the running engine's
// outbound groups: the state, log, status and outbound streams, `SelectOutbound` and `UrlTest`.
// `CoreService` (core_service.h) answers its methods with these.
//
// Every stream ends when its call ends (a client that cancels or goes away) or when the server
// that carries it closes (`streams`, the server's live-stream registry, may be null). Streams
// never hold a publisher up: the state, log and history channels drop what a slow client has
// not taken, and a stream's own write waits only for its own client. The synchronous gRPC API
// tells a handler of its call's end only when asked, so waiting streams look every 100 ms.
//
// Thread safety: every function may be called from any thread, many at once.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "tarvex/common/error.h"
#include "v2/qcommon/common.pb.h"
#include "v2/qcore/qcore.pb.h"

namespace core::v2::qcore {

class StreamRegistry;

// The current state (with EMPTY and no text) first, then every published state.
grpc::Status CoreInfoListener(grpc::ServerContext* ctx,
                              grpc::ServerWriter<::qcore::CoreInfoResponse>* writer,
                              const std::shared_ptr<StreamRegistry>& streams);
// Every log entry published while the call runs, DEBUG ones included.
grpc::Status LogListener(grpc::ServerContext* ctx, grpc::ServerWriter<::qcore::LogMessage>* writer,
                         const std::shared_ptr<StreamRegistry>& streams);
// One status sample a second; the sample taken at the call's start is not sent, so the first
// one arrives after a second and its rates cover that second. Runs across starts and stops.
grpc::Status GetSystemInfo(grpc::ServerContext* ctx, grpc::ServerWriter<::qcore::SystemInfo>* writer,
                           const std::shared_ptr<StreamRegistry>& streams);
// The running engine's outbound list at once, then one per burst of URL-test history updates
// (updates queued meanwhile are merged into one list); ends without error when the engine
// closes. Without an engine: FAILED_PRECONDITION "core is stopped". `only_main`: each group
// with its current member only (`MainOutboundsInfo`).
grpc::Status OutboundsInfo(grpc::ServerContext* ctx,
                           grpc::ServerWriter<::qcore::OutboundGroupList>* writer,
                           const std::shared_ptr<StreamRegistry>& streams, bool only_main);

// Switches the selector `group_tag` to `outbound_tag`, has the URL-test groups check that
// member in the background and makes the outbound streams send a fresh list. Failures: "service
// not ready", "selector not found: <group>", "outbound is not a selector: <group>", "outbound
// not found in selector: <group>".
tarvex::Status SelectOutbound(const ::qcore::SelectOutboundRequest& request);
// Starts the URL tests of the group in the background and returns at once: a URL-test group
// rechecks the other groups' current members and tests all its members; a selector has its
// members that are no groups checked against the first link of "auto", at most 10 at a time.
// Failures: "service not ready", "outbound group not found: <group>", "outbound is not a group:
// <group>", "connection check target unavailable".
tarvex::Status UrlTest(const ::qcore::UrlTestRequest& request);

// One status sample under the core lock; with `previous`, the rates since it.
::qcore::SystemInfo ReadStatus(const ::qcore::SystemInfo* previous);

}  // namespace core::v2::qcore
