// Errors are values. An Error carries a message chain built by wrapping
// ("failed to derive pepper: " + cause) and a kind that callers branch on.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace murl {

// What a caller may need to tell apart. The kind of the innermost cause is
// kept through every wrap, so "failed to read padded packet: ... timed out"
// is still a Timeout.
enum class ErrorKind {
  Other,
  EndOfStream,    // clean end of input / peer closed between messages
  UnexpectedEof,  // stream ended inside a message
  Timeout,        // a deadline passed
  Closed,         // the connection was closed locally
  Reset,          // the peer reset the connection
  OutOfStep,      // a stream lost its framing: nothing more can be read from it
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : m_message(std::move(message)), m_kind(kind) {}

  const std::string& message() const { return m_message; }
  ErrorKind kind() const { return m_kind; }
  bool is(ErrorKind kind) const { return m_kind == kind; }

  // "context: message", same kind.
  Error wrap(std::string_view context) const {
    std::string m(context);
    m += ": ";
    m += m_message;
    return Error(std::move(m), m_kind);
  }

 private:
  std::string m_message;
  ErrorKind m_kind = ErrorKind::Other;
};

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Error with a printf-style message.
Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(m_v);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(m_v);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(m_v));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(m_v);
  }

 private:
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)), m_ok(false) {}  // NOLINT

  bool ok() const { return m_ok; }
  explicit operator bool() const { return m_ok; }
  const Error& error() const {
    assert(!m_ok);
    return m_error;
  }

 private:
  Error m_error;
  bool m_ok = true;
};

using Status = Result<void>;

}  // namespace murl
