/*
 * Small helpers for server transports: making query ids, matching an answer to its query, and
 * filling a buffer from a stream.
 */
#include "tarvex/dns/internal/base.h"

#include <strings.h>
#include <random>

namespace tarvex::dns::internal {

uint16_t RandomId() {
  // One engine per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint16_t>(engine());
}

bool Answers(const message::Message& query, const message::Message& answer) {
  if (!answer.qr || answer.id != query.id) return false;
  // With no question to compare, the id and the response flag decide alone.
  if (query.questions.empty()) return true;
  // Some servers leave the question out of a refusal.
  if (answer.questions.empty()) return answer.rcode != message::kRcodeSuccess;
  const message::Question& q = query.questions.front();
  const message::Question& a = answer.questions.front();
  return q.type == a.type && q.dns_class == a.dns_class &&
         strcasecmp(q.name.c_str(), a.name.c_str()) == 0;
}

asio::awaitable<Status> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  // A read may return fewer bytes than asked for, so each round requests only the rest. An empty
  // buffer succeeds without reading.
  while (done < buf.size()) {
    auto n = co_await stream.ReadSome(buf.subspan(done));
    if (!n.ok()) co_return n.error();
    done += *n;
  }
  co_return Ok();
}

}  // namespace tarvex::dns::internal
