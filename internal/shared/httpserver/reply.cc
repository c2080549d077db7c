/*
 * Writes plain-text replies and looks up the reason phrase for a status code.
 */
#include <boost/beast/http/status.hpp>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace httpserver {

void TextError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.Header();
  // A length set earlier for another body would not fit this message and its added newline.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void HealthOK(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok");
}

std::string_view StatusText(int status) {
  namespace http = boost::beast::http;
  if (status < 100 || status > 999) return "";
  auto s = http::int_to_status(static_cast<unsigned>(status));
  // A code in range can still be unknown to Beast, such as 299; it gets an empty text instead of
  // Beast's placeholder.
  if (s == http::status::unknown) return "";
  auto text = http::obsolete_reason(s);
  return std::string_view(text.data(), text.size());
}

}  // namespace httpserver
