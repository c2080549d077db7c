// Errors as values. Every fallible call returns Result<T> (std::expected) and
// callers either handle the Error or pass it on with TRY / TRY_WRAP.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// A fixed error value that callers can test for (the equivalent of comparing
// with a package-level error variable). Declare one per identity:
//   inline const core::ErrorKind kErrNoAgents{"no agent connected"};
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind)  // NOLINT: a kind converts to its error value.
      : message_(kind.text), kind_(&kind) {}
  Error(std::string message, const ErrorKind* kind) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // Prefixes the message with a step name ("parse AI commands: " + cause);
  // the identity survives wrapping.
  Error Wrap(std::string_view step) const {
    return Error(std::string(step) + ": " + message_, kind_);
  }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const ErrorKind* kind() const { return kind_; }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const char* message) {
  return std::unexpected<Error>(Error(std::string(message)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Common identities.
inline const ErrorKind kNotExist{"file does not exist"};
inline const ErrorKind kCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// An error from errno, carrying kNotExist for ENOENT. The message reads like
// "open /x/y: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace core

// Evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// Same, wrapping the error with a step prefix.
#define TRY_WRAP(expr, step)                                                             \
  ({                                                                                     \
    auto&& try_result_ = (expr);                                                         \
    if (!try_result_) return std::unexpected(std::move(try_result_).error().Wrap(step)); \
    std::move(try_result_).value();                                                      \
  })
