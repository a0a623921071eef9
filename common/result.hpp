// Error values with a chain of causes, and a small expected-like result type.
//
// Start-up and control paths carry `Error` up to `main`; per-packet paths use
// their own small enums and never throw.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The underlying error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Messages of the causes, outermost first, not including this error's own.
  std::vector<std::string> causes() const;

  // Wraps this error as the cause of a new one.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

inline std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

struct Unexpected {
  Error error;
};
inline Unexpected fail(std::string message) { return Unexpected{Error(std::move(message))}; }
inline Unexpected fail(Error error) { return Unexpected{std::move(error)}; }

template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Unexpected u) requires std::is_same_v<E, Error>             // NOLINT
      : v_(std::in_place_index<1>, std::move(u.error)) {}
  static Result failure(E e) { return Result(std::in_place_index<1>, std::move(e)); }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  template <std::size_t I, class U>
  Result(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, E> v_;
};

template <class E>
class Result<void, E> {
 public:
  Result() = default;
  Result(Unexpected u) requires std::is_same_v<E, Error> : err_(std::move(u.error)),
                                                           ok_(false) {}  // NOLINT
  static Result failure(E e) {
    Result r;
    r.err_ = std::move(e);
    r.ok_ = false;
    return r;
  }
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& {
    assert(!ok_);
    return err_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(err_);
  }

 private:
  E err_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace vorn_common

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define VORN_TRY(expr)                                            \
  do {                                                            \
    if (auto vorn_try_r_ = (expr); !vorn_try_r_)                  \
      return ::vorn_common::fail(std::move(vorn_try_r_).error()); \
  } while (0)

// The same inside a coroutine.
#define VORN_CO_TRY(expr)                                            \
  do {                                                               \
    if (auto vorn_try_r_ = (expr); !vorn_try_r_)                     \
      co_return ::vorn_common::fail(std::move(vorn_try_r_).error()); \
  } while (0)
