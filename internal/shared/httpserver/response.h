// The reply side of a request, shaped like Go's http.ResponseWriter: headers
// may be changed until the status is sent; the first Write sends 200 when no
// status was sent; Flush pushes what was written to the client at once (for
// server-sent events); Hijack hands the connection to the handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/headers.h"

namespace httpserver {

class Request;

// A connection taken over from the server. The new owner closes fd.
struct Hijacked {
  int fd = -1;
  std::string buffered;  // bytes the server had read from the client but not used
};

inline const core::ErrorKind kErrNotHijackable{"http: response writer does not support hijacking"};
inline const core::ErrorKind kErrHijacked{"http: connection has been hijacked"};
inline const core::ErrorKind kErrBodyNotAllowed{
    "http: request method or response status code does not allow body"};
inline const core::ErrorKind kErrContentLength{"http: wrote more than the declared Content-Length"};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header map of the reply; changes after the status was sent are
  // ignored.
  virtual Headers& Header() = 0;
  // Sends the status (a second call is logged and ignored).
  virtual void WriteHeader(int status) = 0;
  // Sends 200 first when no status was sent. When no Content-Type is set the
  // type is sniffed from the first bytes.
  virtual core::Status Write(std::string_view data) = 0;
  // Pushes the status, the headers and everything written so far to the
  // client.
  virtual core::Status Flush() = 0;
  // True once WriteHeader ran, explicitly or through Write.
  virtual bool status_sent() const = 0;
  // The status sent, 0 before.
  virtual int status() const = 0;
  // Takes the connection over; the server neither reads nor writes it again.
  virtual core::Result<Hijacked> Hijack() { return core::Fail(kErrNotHijackable); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends the
// status and writes the message followed by a newline.
void TextError(ResponseWriter& w, int status, std::string_view message);

// GET /health: 200 with the body "ok".
void HealthOK(ResponseWriter& w, Request& r);

// Go's http.DetectContentType over the first 512 bytes of data.
std::string DetectContentType(std::string_view data);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace httpserver
