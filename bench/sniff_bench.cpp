// Cost of sniffing the first bytes of a connection: a browser-like TLS ClientHello (in one
// record and split over three), set against OpenSSL's server reading the same hello up to its
// ClientHello callback; an HTTP request head alone and behind the failing TLS sniffer; and the
// packet driver on a packet that only its last sniffer recognises.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/sniff/sniff.h"

namespace sniff = tarvex::common::sniff;
using Bytes = std::vector<uint8_t>;

namespace {

// About 520 bytes, shaped like a current browser's hello.
tarvex::common::ja3::HelloBuilder BrowserHello() {
  tarvex::common::ja3::HelloBuilder b;
  b.cipher_suites = {0x1a1a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                     0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  b.Extension(0x2a2a)
      .ServerName("www.example.com")
      .Extension(23)
      .Extension(65281, {0})
      .SupportedGroups({0x4a4a, 29, 23, 24})
      .PointFormats({0})
      .Extension(35)
      .Extension(16, {0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'})
      .Extension(5, {1, 0, 0, 0, 0})
      .SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601})
      .Extension(18)
      .Extension(51, Bytes(43, 0x42))
      .Extension(45, {1, 1})
      .SupportedVersions({0x3a3a, 0x0304, 0x0303})
      .Extension(27, {2, 0, 2})
      .Extension(17513, {0, 3, 2, 'h', '2'})
      .Extension(21, Bytes(200, 0));
  return b;
}

Bytes SplitRecords(const Bytes& message, size_t parts) {
  Bytes out;
  const size_t step = (message.size() + parts - 1) / parts;
  for (size_t pos = 0; pos < message.size(); pos += step) {
    const size_t n = std::min(step, message.size() - pos);
    out.insert(out.end(), {22, 3, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), message.begin() + pos, message.begin() + pos + n);
  }
  return out;
}

Bytes HttpHead() {
  std::string head =
      "GET /index.html?lang=en HTTP/1.1\r\n"
      "Host: www.example.com:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "\r\n";
  return Bytes(head.begin(), head.end());
}

void SniffTLS(benchmark::State& state, const Bytes& data) {
  for (auto _ : state) {
    tarvex::adapter::InboundContext md;
    auto s = sniff::TLSClientHello(tarvex::Context(), md, data);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_TLSClientHello(benchmark::State& state) { SniffTLS(state, BrowserHello().Record()); }
BENCHMARK(BM_TLSClientHello);

void BM_TLSClientHelloThreeRecords(benchmark::State& state) {
  SniffTLS(state, SplitRecords(BrowserHello().Handshake(), 3));
}
BENCHMARK(BM_TLSClientHelloThreeRecords);

// OpenSSL's server side fed the same record from memory, stopped in its ClientHello callback
// after reading the server name: the library route to the same answer.
void BM_OpenSSLClientHelloCallback(benchmark::State& state) {
  const Bytes record = BrowserHello().Record();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::string name;
  SSL_CTX_set_client_hello_cb(
      ctx,
      [](SSL* ssl, int* alert, void* arg) -> int {
        const unsigned char* ext = nullptr;
        size_t len = 0;
        if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) && len > 5) {
          static_cast<std::string*>(arg)->assign(reinterpret_cast<const char*>(ext) + 5, len - 5);
        }
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      },
      &name);
  for (auto _ : state) {
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new_mem_buf(record.data(), static_cast<int>(record.size()));
    SSL_set_bio(ssl, in, BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl);
    benchmark::DoNotOptimize(SSL_do_handshake(ssl));
    SSL_free(ssl);
    ERR_clear_error();
  }
  if (name != "www.example.com") state.SkipWithError("callback did not see the server name");
  SSL_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * record.size());
}
BENCHMARK(BM_OpenSSLClientHelloCallback);

void SniffHTTP(benchmark::State& state, const Bytes& head,
               std::span<const sniff::StreamSniffer> sniffers) {
  for (auto _ : state) {
    tarvex::adapter::InboundContext md;
    for (const auto& s : sniffers) {
      if (s(tarvex::Context(), md, head).ok()) break;
    }
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * head.size());
}

void BM_HTTPHost(benchmark::State& state) {
  const sniff::StreamSniffer only[] = {sniff::HTTPHost};
  SniffHTTP(state, HttpHead(), only);
}
BENCHMARK(BM_HTTPHost);

// The HTTP head reaches its sniffer after the TLS sniffer refused it.
void BM_HTTPHostAfterTLS(benchmark::State& state) {
  const sniff::StreamSniffer both[] = {sniff::TLSClientHello, sniff::HTTPHost};
  SniffHTTP(state, HttpHead(), both);
}
BENCHMARK(BM_HTTPHostAfterTLS);

// A DTLS record runs through the five other packet sniffers first; the failure errors are
// shared, so this is the price of the walk and of joining nothing.
void BM_PeekPacketDTLS(benchmark::State& state) {
  Bytes packet = {22, 0xfe, 0xfd};
  packet.resize(200, 0);
  const sniff::PacketSniffer sniffers[] = {sniff::DomainNameQuery, sniff::QUICClientHello,
                                           sniff::STUNMessage,     sniff::UTP,
                                           sniff::UDPTracker,      sniff::DTLSRecord};
  for (auto _ : state) {
    tarvex::adapter::InboundContext md;
    benchmark::DoNotOptimize(sniff::PeekPacket(tarvex::Context(), md, packet, sniffers));
  }
}
BENCHMARK(BM_PeekPacketDTLS);

}  // namespace
