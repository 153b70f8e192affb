#pragma once

// Helpers for the connection tests: run one coroutine to completion on an io_context, and
// view texts as bytes.

#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/stream.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::adapter::testing {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

inline std::string Text(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads until EOF or failure; returns the bytes and the final error.
inline asio::awaitable<std::pair<std::string, Error>> ReadAll(StreamPtr s, size_t chunk = 4096) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n.ok()) co_return std::pair<std::string, Error>(out, n.error());
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

}  // namespace tarvex::adapter::testing
