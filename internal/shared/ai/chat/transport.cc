/*
 * Maps the chat request record onto the shared HTTP client, for sending it and for quoting the
 * body of a failed reply.
 */
#include "internal/shared/ai/chat/transport.h"

namespace chat {
namespace {

httpclient::Request ClientRequest(const HTTPRequest& req) {
  httpclient::Request r;
  r.method = "POST";
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.timeout = req.timeout;
  return r;
}

}  // namespace

core::Result<HTTPReply> Post(const core::ContextPtr& ctx, const HTTPRequest& req,
                             const BodySink& success_sink) {
  return httpclient::Do(ctx, ClientRequest(req), success_sink);
}

// The client gets the url and headers to work with; the request's own body is not passed on.
std::string QuoteBody(const HTTPRequest& req, std::string_view body, size_t max_bytes) {
  httpclient::Request r;
  r.url = req.url;
  r.headers = req.headers;
  return httpclient::QuoteBody(r, body, max_bytes);
}

}  // namespace chat
