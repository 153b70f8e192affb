#pragma once

// `exceptionHandler` and `handleExceptions`: operations and streams whose failures become typed
// failure values. A failure is a failed `Result` of the operation, or an exception that escapes
// it; `on_error` turns its error (and stack trace, where one is known) into the caller's failure
// type. Nothing is thrown on.

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include "tarvex/common/error.h"

namespace app::utils {

// A failure value `F` or a success value `T`.
template <class F, class T>
class Either {
 public:
  // A default failure; exists so that an Either can be waited for.
  Either() = default;
  static Either Failure(F failure) { return Either(std::in_place_index<0>, std::move(failure)); }
  static Either Success(T value) { return Either(std::in_place_index<1>, std::move(value)); }

  bool ok() const { return value_.index() == 1; }
  const F& failure() const { return std::get<0>(value_); }
  const T& value() const { return std::get<1>(value_); }

 private:
  template <size_t I, class V>
  Either(std::in_place_index_t<I> index, V&& v) : value_(index, std::forward<V>(v)) {}
  std::variant<F, T> value_;
};

template <class F>
using OnError = std::function<F(const tarvex::Error& error, const std::string& stack_trace)>;

inline tarvex::Error ErrorOf(std::exception_ptr exception) {
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& e) {
    return tarvex::Error::New(e.what());
  } catch (...) {
    return tarvex::Error::New("unknown error");
  }
}

template <class F, class T>
QCoro::Task<Either<F, T>> ExceptionHandler(std::function<QCoro::Task<tarvex::Result<T>>()> run,
                                           OnError<F> on_error) {
  std::exception_ptr thrown;
  try {
    tarvex::Result<T> result = co_await run();
    if (result.ok()) co_return Either<F, T>::Success(std::move(result).value());
    co_return Either<F, T>::Failure(on_error(result.error(), std::string()));
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Either<F, T>::Failure(on_error(ErrorOf(thrown), std::string()));
}

// Each value of `stream` becomes a success and each failed value a failure, and the stream goes
// on; an exception that ends `stream` becomes a last failure.
template <class F, class T>
QCoro::AsyncGenerator<Either<F, T>> HandleExceptions(QCoro::AsyncGenerator<tarvex::Result<T>> stream,
                                                     OnError<F> on_error) {
  std::exception_ptr thrown;
  try {
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      tarvex::Result<T>& item = *it;
      if (item.ok()) {
        co_yield Either<F, T>::Success(std::move(item).value());
      } else {
        co_yield Either<F, T>::Failure(on_error(item.error(), std::string()));
      }
      co_await ++it;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) co_yield Either<F, T>::Failure(on_error(ErrorOf(thrown), std::string()));
}

}  // namespace app::utils
