/*
 * Maps HTTP statuses to error kinds and back, so an error can carry its status without a separate
 * field. WithStatus attaches a pointer into one constant table, and StatusOf finds the status by
 * comparing that pointer, not the text.
 */
#include "internal/quendaldesktop/reply/outcome.h"

#include <array>

namespace quendaldesktop {
namespace {

struct StatusKind {
  int status;
  core::ErrorKind kind;
};

// One identity per status a handler answers with.
const std::array<StatusKind, 16> kStatusKinds = {{
    {400, {"bad request"}},
    {401, {"unauthorized"}},
    {403, {"forbidden"}},
    {404, {"not found"}},
    {405, {"method not allowed"}},
    {409, {"conflict"}},
    {410, {"gone"}},
    {413, {"request entity too large"}},
    {415, {"unsupported media type"}},
    {422, {"unprocessable entity"}},
    {429, {"too many requests"}},
    {500, {"internal server error"}},
    {501, {"not implemented"}},
    {502, {"bad gateway"}},
    {503, {"service unavailable"}},
    {504, {"gateway timeout"}},
}};

}  // namespace

core::Error WithStatus(int status, const core::Error& err) {
  for (const auto& s : kStatusKinds) {
    if (s.status == status) return core::Error(err.message(), &s.kind);
  }
  // A status outside the table is lost: 418 gives an error without a kind, which StatusOf then
  // answers with 500.
  return core::Error(err.message());
}

int StatusOf(const core::Error& err) {
  // This kind is not in the table, so without this check it would fall through to 500.
  if (err.Is(kErrNoWorkspace)) return 400;
  for (const auto& s : kStatusKinds) {
    if (err.kind() == &s.kind) return s.status;
  }
  return 500;
}

}  // namespace quendaldesktop
