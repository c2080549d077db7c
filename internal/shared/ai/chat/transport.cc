#include "internal/shared/ai/chat/transport.h"

namespace chat {

core::Result<HTTPReply> Post(const core::ContextPtr& ctx, const HTTPRequest& req,
                             const BodySink& success_sink) {
  httpclient::Request r;
  r.method = "POST";
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.timeout = req.timeout;
  return httpclient::Do(ctx, r, success_sink);
}

}  // namespace chat
