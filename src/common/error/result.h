#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error/error_codes.h"

namespace velmora {

// Marks an ErrorCode as the failure of a Result, so that Result<ErrorCode>
// stays unambiguous: `return Err(ErrorCode::IoError(msg));`.
struct Err {
  explicit Err(ErrorCode e) : error(std::move(e)) {}
  ErrorCode error;
};

// Either a value or an error; never an OK result without a value. With the
// default error type, ErrorCode, a failure is made from Err (so that
// Result<ErrorCode> stays unambiguous); with any other error type E, from
// an E itself.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Err e)  // NOLINT
    requires std::is_same_v<E, ErrorCode>
      : v_(std::in_place_index<1>, std::move(e.error)) {}
  Result(E error)  // NOLINT
    requires(!std::is_same_v<E, ErrorCode>)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : e_(std::move(e.error)) {}  // NOLINT

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const ErrorCode& error() const& {
    assert(!ok());
    return *e_;
  }
  ErrorCode&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<ErrorCode> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// Propagates the error of a Result-returning expression.
#define VELMORA_RETURN_IF_ERROR(expr)                                  \
  do {                                                                 \
    auto&& velmora_status_ = (expr);                                   \
    if (!velmora_status_.ok())                                         \
      return ::velmora::Err(std::move(velmora_status_).error());      \
  } while (0)

// `VELMORA_ASSIGN_OR_RETURN(auto x, f());` binds the value or propagates.
#define VELMORA_ASSIGN_OR_RETURN(decl, expr) \
  VELMORA_ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_result_, __LINE__), decl, expr)
#define VELMORA_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::velmora::Err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
