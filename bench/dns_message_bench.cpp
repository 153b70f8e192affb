// Cost of reading and writing typical DNS messages: a query, an answer with a CNAME chain and
// a larger answer with 16 addresses, plus the edit a DNS client makes per exchange.
#include <benchmark/benchmark.h>

#include "tarvex/dns/message/message.h"

namespace dns = tarvex::dns;

namespace {

dns::message::Message Answer(int addresses) {
  dns::message::Message q = dns::message::NewQuery(0x1234, "www.example.com", dns::message::kTypeA);
  std::vector<tarvex::IPAddr> addrs;
  for (int i = 0; i < addresses; ++i) addrs.push_back(tarvex::IPAddr::V4(192, 0, 2, i));
  dns::message::Message r = dns::message::AddressReply(q, addrs, 300);
  r.answers.insert(r.answers.begin(), dns::message::ResourceRecord{
                                          "www.example.com.", dns::message::kClassIN, 300,
                                          dns::message::CNAME{"www.example.com.cdn.example.net."}});
  for (auto& rr : r.answers) {
    if (rr.Type() == dns::message::kTypeA) rr.name = "www.example.com.cdn.example.net.";
  }
  return r;
}

void BM_Unpack(benchmark::State& state) {
  auto wire = *dns::message::Pack(
      state.range(0) == 0 ? dns::message::NewQuery(1, "www.example.com", dns::message::kTypeA)
                          : Answer(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto m = dns::message::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Unpack)->Arg(0)->Arg(2)->Arg(16);

void BM_Pack(benchmark::State& state) {
  dns::message::Message m = state.range(0) == 0
                                ? dns::message::NewQuery(1, "www.example.com", dns::message::kTypeA)
                                : Answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto wire = dns::message::Pack(m);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_Pack)->Arg(0)->Arg(2)->Arg(16);

// What a client does to every answer: read, rewrite TTLs, write.
void BM_RewriteTTL(benchmark::State& state) {
  auto wire = *dns::message::Pack(Answer(2));
  for (auto _ : state) {
    auto m = dns::message::Unpack(wire);
    dns::message::SetTTL(*m, dns::message::MinimumTTL(*m));
    auto out = dns::message::Pack(*m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RewriteTTL);

}  // namespace
