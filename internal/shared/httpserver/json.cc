/*
 * Replies with JSON, setting the content type before the status and body are written.
 */
#include "internal/shared/httpserver/json.h"

namespace httpserver {

void WriteJSON(ResponseWriter& w, int status, const jsonutil::Json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(jsonutil::Marshal(value) + "\n");
}

}  // namespace httpserver
