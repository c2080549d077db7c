// JSON replies with the charset parameter (the plain-JSON writer of the
// application handlers sends none).
#pragma once

#include "internal/shared/httpserver/response.h"
#include "internal/shared/jsonutil/json.h"

namespace httpserver {

// Content-Type "application/json; charset=utf-8", the status, then the value
// as compact JSON (Go's escaping) and a newline. Write errors are ignored.
void WriteJSON(ResponseWriter& w, int status, const jsonutil::Json& value);

}  // namespace httpserver
