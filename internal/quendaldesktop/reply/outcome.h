// What a typed handler returns instead of writing a reply: a value, or an
// error whose kind carries the HTTP status it answers with. Light on
// purpose (no JSON, no server headers): services include it for the kinds.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

// The request needs an open workspace and there is none: answered with 400
// and the code "no_workspace".
inline const core::ErrorKind kErrNoWorkspace{
    "No workspace selected. Choose a folder to browse files, run commands, and start loops."};

// The error with its message kept and the kind of `status` (400, 404, ...).
// An error of no status kind answers 500.
core::Error WithStatus(int status, const core::Error& err);
// The status an error answers with: 400 for kErrNoWorkspace, the status of
// its kind, else 500.
int StatusOf(const core::Error& err);

inline std::unexpected<core::Error> FailWith(int status, const core::Error& err) {
  return std::unexpected(WithStatus(status, err));
}
inline std::unexpected<core::Error> FailWith(int status, std::string_view message) {
  return FailWith(status, core::Error(std::string(message)));
}

// A result whose error answers with `status`: TRY(WithStatus(404, r)).
template <typename T>
core::Result<T> WithStatus(int status, core::Result<T> r) {
  if (!r) return FailWith(status, r.error());
  return r;
}

// A body the handler judges itself: what was decoded before any failure,
// and the failure ("invalid json body", or the reading error).
template <typename T>
struct Decoded {
  T value{};
  core::Status status;
};

// A body read only when the request declares a length: a request without
// one (or with 0) gets T{}; a declared body that does not decode answers 400.
template <typename T>
struct DeclaredBody {
  T value{};
};

}  // namespace quendaldesktop
