/*
 * Performs blocking HTTP requests through libcurl, which is loaded at run time on first use and
 * then kept. Do checks the request, sets up an easy handle and drives it through a multi handle,
 * so that it can watch the context and the time limit between steps. Meanwhile curl calls OnHeader
 * and OnBody, which fill an Exchange on Do's stack. A failure before a final status is returned as
 * an error with the request's credentials masked; a later one is put in the reply's body_error
 * beside what had arrived.
 */
#include "internal/shared/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/shared/core/dynlib.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/secrets/secrets.h"

namespace httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// Longest wait between checks of the context and the time limit; the
// context's end also wakes the wait at once.
constexpr std::chrono::milliseconds kPollSlice{1000};

// libcurl, and the TLS, Kerberos, LDAP, SSH and RTMP libraries behind it (a
// few MiB mapped, and their own set-up run at load), are loaded by the first
// request (core/dynlib.h): a process that makes none maps none of them.
constexpr const char* kLibCurlFile = "libcurl.so.4";

// The calls made here, resolved from the loaded library.
struct Curl {
  // decltype takes only the type from curl's header, so these members do not make the program link
  // against libcurl.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  // Variadic, so arguments are not converted to the type an option expects: a long option needs
  // 1L, not 1, and a _LARGE option needs a curl_off_t.
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

core::Result<Curl> ResolveCurl() {
  void* lib = TRY(core::OpenLibrary(kLibCurlFile));
  // The lambda catches the early return of each TRY, so that a missing function is reported below
  // with the library's name added.
  auto resolved = [&]() -> core::Result<Curl> {
    Curl c{};
    TRY(core::ResolveFunction(lib, "curl_global_init", c.global_init));
    TRY(core::ResolveFunction(lib, "curl_easy_init", c.easy_init));
    TRY(core::ResolveFunction(lib, "curl_easy_setopt", c.easy_setopt));
    TRY(core::ResolveFunction(lib, "curl_easy_strerror", c.easy_strerror));
    TRY(core::ResolveFunction(lib, "curl_easy_cleanup", c.easy_cleanup));
    TRY(core::ResolveFunction(lib, "curl_multi_init", c.multi_init));
    TRY(core::ResolveFunction(lib, "curl_multi_add_handle", c.multi_add_handle));
    TRY(core::ResolveFunction(lib, "curl_multi_perform", c.multi_perform));
    TRY(core::ResolveFunction(lib, "curl_multi_poll", c.multi_poll));
    TRY(core::ResolveFunction(lib, "curl_multi_wakeup", c.multi_wakeup));
    TRY(core::ResolveFunction(lib, "curl_multi_info_read", c.multi_info_read));
    TRY(core::ResolveFunction(lib, "curl_multi_strerror", c.multi_strerror));
    TRY(core::ResolveFunction(lib, "curl_multi_remove_handle", c.multi_remove_handle));
    TRY(core::ResolveFunction(lib, "curl_multi_cleanup", c.multi_cleanup));
    TRY(core::ResolveFunction(lib, "curl_slist_append", c.slist_append));
    TRY(core::ResolveFunction(lib, "curl_slist_free_all", c.slist_free_all));
    return c;
  }();
  if (!resolved) return std::unexpected(resolved.error().Wrap(kLibCurlFile));
  if (CURLcode rc = resolved->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return core::Failf("{}: global init failed ({})", kLibCurlFile, resolved->easy_strerror(rc));
  }
  return resolved;
}

// The library, loaded and set up once; a failure is kept and reported by
// every request.
const core::Result<Curl>& LoadCurl() {
  // Initialization of a local static runs once even when several threads make their first request
  // together; the others wait for it. A failed load is not tried again.
  static const core::Result<Curl> curl = ResolveCurl();
  return curl;
}

// Only reached once LoadCurl has succeeded.
const Curl& Lib() { return *LoadCurl(); }

// Loopback addresses never go through a proxy, whatever the environment says.
std::string NoProxyList() {
  // The result is set as CURLOPT_NOPROXY, which replaces curl's own reading of the environment, so
  // both spellings of the variable have to be added by hand.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* key : {"NO_PROXY", "no_proxy"}) {
    auto v = core::LookupEnv(key);
    if (v && !core::TrimSpace(*v).empty()) {
      list += ",";
      list += core::TrimSpace(*v);
    }
  }
  return list;
}

// State shared by Do and the two curl callbacks, which get it as their user pointer. The callbacks
// run inside curl's calls on Do's own thread, so it needs no lock, but it must live until the
// transfer is over.
struct Exchange {
  const BodySink* sink = nullptr;
  const std::function<core::Status(const Reply&)>* on_response = nullptr;
  size_t max_body = kDefaultMaxBody;
  Reply reply;
  bool final_status = false;  // a status of 200 or more arrived
  bool sink_stopped = false;
  std::optional<core::Error> abort_error;  // why a callback ended the exchange
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a new header block, after a 1xx reply or a redirect for example, so
  // the headers of the block before are dropped. "HTTP/1.1 200 OK" gives the code 200 and the
  // status line "200 OK"; a line without a reason gives just "200".
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    rest = core::TrimRightChars(core::TrimLeftChars(rest, " "), "\r\n");
    long code = 0;
    for (char c : rest.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      code = code * 10 + (c - '0');
    }
    ex->reply.status = code;
    ex->reply.status_line = std::string(core::TrimRightChars(rest, " "));
    if (code >= 200) ex->final_status = true;
    ex->reply.headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The end of one header block; a 2xx block is the final reply.
    bool success = ex->reply.status >= 200 && ex->reply.status <= 299;
    // The caller sees the status and headers before any of the body. Returning 0 in place of the
    // byte count makes curl end the transfer, and Do then picks up abort_error.
    if (success && ex->on_response && *ex->on_response) {
      if (auto st = (*ex->on_response)(ex->reply); !st) {
        ex->abort_error = st.error();
        return 0;
      }
    }
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex->reply.headers.emplace_back(
          std::string(core::TrimSpace(line.substr(0, colon))),
          std::string(core::TrimSpace(core::TrimRightChars(line.substr(colon + 1), "\r\n"))));
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view bytes(data, size * n);
  bool success = ex->reply.status >= 200 && ex->reply.status <= 299;
  // Only a 2xx body goes to the sink, and max_body does not limit it. An error reply is collected
  // in reply.body even when there is a sink.
  if (success && ex->sink && *ex->sink) {
    auto r = (*ex->sink)(bytes);
    if (!r) {
      ex->abort_error = r.error();
      return 0;
    }
    // A true result means the sink has had enough. curl reports this as a write error, which Do
    // tells from a real one by sink_stopped.
    if (*r) {
      ex->sink_stopped = true;
      return 0;
    }
    return bytes.size();
  }
  // Tested before appending, so the body never grows past the limit; a body of exactly max_body
  // bytes is accepted.
  if (ex->reply.body.size() + bytes.size() > ex->max_body) {
    ex->abort_error = core::Error(fmt::format("response body exceeds {} bytes", ex->max_body));
    return 0;
  }
  ex->reply.body.append(bytes);
  return bytes.size();
}

// Wakes a waiting transfer from the thread that ends the context; the
// handle is cleared under the lock before the transfer is torn down.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// unique_ptr skips its deleter for a null pointer, so a failed init never leads to a cleanup call.
struct EasyDeleter {
  void operator()(CURL* h) const { Lib().easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { Lib().multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Lib().slist_free_all(l); }
};

}  // namespace

std::vector<std::string> RequestSecrets(const Request& req) {
  std::vector<std::string> out;
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = core::ToLowerASCII(core::TrimSpace(std::string_view(h).substr(0, colon)));
    std::string_view value = core::TrimSpace(std::string_view(h).substr(colon + 1));
    // The headers that carry credentials by their nature, and any other
    // whose name the one secret-name rule takes.
    bool credential = name == "authorization" || name == "proxy-authorization" ||
                      name == "cookie" || secrets::IsSecretName(name);
    if (!credential || value.empty()) continue;
    out.emplace_back(value);
    // "Authorization: Bearer abc" gives both "Bearer abc" and "abc", so the token is also masked
    // where it appears without its scheme.
    if (size_t blank = value.find(' '); blank != std::string_view::npos) {
      out.emplace_back(core::TrimSpace(value.substr(blank + 1)));
    }
  }
  return out;
}

std::string QuoteBody(const Request& req, std::string_view body, size_t max_bytes) {
  std::string_view trimmed = core::TrimSpace(body);
  // Masked a little past the cut, so a secret the cut would split is seen
  // whole first.
  constexpr size_t kMaskMargin = 1024;
  // With max_bytes 200 and a body of 5000 bytes, the first 1224 bytes are masked and the result is
  // then cut to 200.
  const size_t window = max_bytes > trimmed.size() ? trimmed.size() : max_bytes + kMaskMargin;
  std::string masked = secrets::Mask(trimmed.substr(0, window), RequestSecrets(req));
  // Returned without the mark only when nothing was left out, by the window or by the cut. The "…"
  // comes on top of max_bytes.
  if (masked.size() <= max_bytes && trimmed.size() <= window) return masked;
  return core::CutBytesClean(masked, max_bytes) + "…";
}

// Turns "POST" into "Post", the form that starts the error texts of Do. The test for an empty word
// guards the access to m[0].
std::string MethodWord(std::string_view method) {
  std::string m = core::ToLowerASCII(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

// Lets a caller load the library and learn of a failure before the first request; later requests
// use the same kept result.
core::Status Preload() {
  const auto& loaded = LoadCurl();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

// The first match wins when a header is repeated, and a missing header looks the same as an empty
// one.
std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

core::Result<Reply> Do(const core::ContextPtr& ctx, const Request& req,
                       const BodySink& success_sink) {
  // Every error returned by Do is built here, so the masking of the URL and the cause cannot be
  // forgotten. The kind is passed on so callers can tell a timeout or a cancellation from other
  // failures.
  auto fail = [&](const std::string& cause, const core::ErrorKind* kind = nullptr) {
    std::vector<std::string> creds = RequestSecrets(req);
    return core::Fail(
        core::Error(fmt::format("{} \"{}\": {}", MethodWord(req.method),
                                secrets::Mask(req.url, creds), secrets::Mask(cause, creds)),
                    kind));
  };
  const auto& loaded = LoadCurl();
  if (!loaded) return fail(loaded.error().message());
  const Curl& curl = *loaded;
  if (auto err = ctx->Err()) return fail(err->message(), err->kind());
  // A line break inside a header value would start a header of its own.
  for (const auto& h : req.headers) {
    // The explicit length 3 keeps the NUL in the set; without it the view would end before that
    // character. A NUL matters because the header is handed on as a C string, which would be cut
    // there.
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("invalid header field value");
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init());
  if (!easy || !multi) return fail("cannot create an HTTP handle");

  curl_slist* raw_headers = nullptr;
  for (const auto& h : req.headers) raw_headers = curl.slist_append(raw_headers, h.c_str());
  // A header name with nothing after the colon tells curl to leave that header out, so larger
  // uploads do not wait for a "100 Continue" reply.
  raw_headers = curl.slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  Exchange ex;
  ex.sink = &success_sink;
  ex.on_response = &req.on_response;
  ex.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = NoProxyList();
  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.follow_redirects) {
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Credentials stay with the origin they were given for.
    curl.easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  // Keeps curl from using signals for its timeouts, which would affect the whole process and is
  // unsuited to several threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  std::string method = core::ToUpperASCII(req.method.empty() ? "GET" : req.method);
  if (method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // curl keeps only the pointer, so req.body must stay unchanged until the transfer ends. The
    // size is given separately, so a body may contain zero bytes.
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS has already made this a POST; the custom word only replaces the method name on
    // the wire, so a PUT or DELETE sends its body the same way.
    if (method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.multi_add_handle(multi.get(), h);

  // Shared with the hook, so the lock still exists if the hook runs late on another thread.
  // curl_multi_wakeup is the one multi call allowed from another thread, and a wake-up that comes
  // before the poll makes the next poll return at once.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t hook = ctx->AfterDone([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) Lib().multi_wakeup(waker->multi);
  });

  std::optional<Clock::time_point> deadline;
  // A timeout of zero or less means no overall limit; the connect limit still applies.
  if (req.timeout.count() > 0) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(req.timeout);
  }

  std::optional<core::Error> stop_error;  // cancellation or time limit
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      stop_error = core::Error(curl.multi_strerror(mc));
      break;
    }
    // Tested before the context and the deadline, so a transfer that has just completed is not
    // reported as cancelled or timed out.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      finished = true;
      break;
    }
    if (auto err = ctx->Err()) {
      stop_error = *err;
      break;
    }
    auto wait = kPollSlice;
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) {
        stop_error = core::Error(
            fmt::format("request timed out after {}", core::FormatDuration(req.timeout)),
            &core::kDeadlineExceeded);
        break;
      }
      // With 300 ms left the wait is 300 ms, not the full slice. Rounding up turns 0.4 ms into 1
      // ms; rounding down would give 0 and spin until the deadline.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    curl.multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  ctx->RemoveAfterDone(hook);
  {
    // Taking the lock waits for a hook in the middle of its wake-up, and one that starts later
    // finds null and does nothing. Only then may the multi handle be cleaned up, at the end of
    // this function.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl.multi_remove_handle(multi.get(), h);

  Reply reply = std::move(ex.reply);
  if (!finished) {
    // Without a final status there is no reply to hand over. Once one has arrived, the caller gets
    // it with the partial body and the reason in body_error.
    if (!ex.final_status) return fail(stop_error->message(), stop_error->kind());
    reply.body_error = std::move(stop_error);
    return reply;
  }
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && ex.sink_stopped)) {
    if (!ex.final_status) return fail("no reply status received");
    return reply;
  }
  // The callback's own reason goes before curl's text, which would only speak of a failed write.
  if (ex.abort_error) {
    reply.body_error = std::move(ex.abort_error);
    return reply;
  }
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(result));
  if (!ex.final_status) {
    // The overall limit is enforced by the loop above and never set in curl, so this code stems
    // from limits such as the connect timeout. It gets the same kind as the loop's own timeout.
    const core::ErrorKind* kind =
        result == CURLE_OPERATION_TIMEDOUT ? &core::kDeadlineExceeded : nullptr;
    return fail(cause, kind);
  }
  reply.body_error = core::Error(cause);
  return reply;
}

}  // namespace httpclient
