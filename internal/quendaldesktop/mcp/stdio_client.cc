/*
 * Runs a server program as a child process and exchanges JSON lines with it over its pipes.
 * ConnectStdio spawns the child, ties it to a context and does the handshake; after that ListTools
 * and CallTool go through call, which writes a request and reads lines until the answer with its
 * id arrives. A Turn covers each exchange, so the pipes and the read buffer serve one at a time,
 * and Close takes one as well. The child sits in a Lifetime with a lock of its own, shared with
 * the context's hook, so a kill need not wait for a Turn.
 */
#include "internal/quendaldesktop/mcp/stdio_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/shared/core/strings.h"

namespace mcp {
namespace {

// A server line longer than this ends the exchange instead of growing
// without bound.
constexpr size_t kMaxLine = size_t{32} << 20;

// Writes all of `data`; a reader that went away gives EPIPE instead of
// killing the process with SIGPIPE.
core::Status writeAll(int fd, std::string_view data) {
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread's mask
  // is enough and the process-wide handler stays as it is.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // A SIGPIPE pending from before is not ours to swallow; it is left to be delivered once the old
  // mask is back.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A pipe may take only part of the data, so the next write starts where this one stopped.
    off += static_cast<size_t>(n);
  }
  // The blocked signal is still pending after EPIPE. It must be consumed before the mask is
  // restored, or it would be delivered then; the zero timeout keeps this from waiting.
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0) return core::Fail(core::ErrnoError("write", "|1", err));
  return {};
}

// Wakes a poll when a context ends. The hook may still run on the context's
// task after RemoveAfterDone returns, so the write end closes only under the
// lock the hook writes under.
class Waker {
 public:
  static core::Result<std::unique_ptr<Waker>> Arm(const core::ContextPtr& ctx) {
    int fds[2];
    // Non-blocking, so the hook cannot stall the context's task on a write; close-on-exec, so
    // programs started meanwhile do not inherit the pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return core::Fail(core::ErrnoError("pipe", "", errno));
    }
    auto w = std::unique_ptr<Waker>(new Waker());
    w->read_fd_ = fds[0];
    w->end_->fd = fds[1];
    w->ctx_ = ctx;
    // The hook captures the shared End and not the Waker, so a late run still finds valid memory,
    // sees fd -1 and returns.
    w->hook_ = ctx->AfterDone([end = w->end_] {
      std::lock_guard lock(end->mu);
      if (end->fd < 0) return;
      char c = 1;
      ssize_t ignored = ::write(end->fd, &c, 1);
      (void)ignored;
    });
    return w;
  }
  ~Waker() {
    ctx_->RemoveAfterDone(hook_);
    {
      std::lock_guard lock(end_->mu);
      ::close(end_->fd);
      // Without this a late hook would write to a descriptor number the kernel may have given to
      // another file.
      end_->fd = -1;
    }
    ::close(read_fd_);
  }
  int fd() const { return read_fd_; }

 private:
  Waker() = default;
  struct End {
    std::mutex mu;
    int fd = -1;
  };
  std::shared_ptr<End> end_ = std::make_shared<End>();
  int read_fd_ = -1;
  core::ContextPtr ctx_;
  uint64_t hook_ = 0;
};

// A value that is not a string counts as blank, so ListTools drops a tool whose name is, say, a
// number.
std::string trimmed(const jsonutil::Json& j) {
  return j.is_string() ? core::TrimSpaceCopy(j.get_ref<const std::string&>()) : "";
}

}  // namespace

// The exchange in progress, held for the life of the object.
class StdioClient::Turn {
 public:
  // Waits for the exchange before to end, no longer than ctx lives.
  static core::Result<Turn> Take(StdioClient& c, const core::ContextPtr& ctx) {
    // The end of a context does not notify turn_cv_, so a waiter wakes every 20 ms to look at its
    // context itself.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    std::unique_lock lock(c.turn_mu_);
    while (c.busy_) {
      if (auto err = ctx->Err()) return core::Fail(*err);
      c.turn_cv_.wait_for(lock, kSlice);
    }
    c.busy_ = true;
    return Turn(&c);
  }
  // The moved-from Turn is left empty, so busy_ is cleared once, by the last holder, and not when
  // Take's temporary goes away.
  Turn(Turn&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (!c_) return;
    {
      std::lock_guard lock(c_->turn_mu_);
      c_->busy_ = false;
    }
    c_->turn_cv_.notify_one();
  }

 private:
  explicit Turn(StdioClient* c) : c_(c) {}
  StdioClient* c_;
};

// Owned jointly by the client and the hook on its context, so either may go first. The lock keeps
// a kill from the hook apart from a status query or the reaping in another thread.
struct StdioClient::Lifetime {
  std::mutex mu;
  // Its whole tree ends with the server program (Tree::kEndsWithProgram).
  process::Child child;

  // The wait status once the child and what it started have ended.
  std::optional<int> Ended() {
    std::lock_guard lock(mu);
    return child.TryWait();
  }

  // Ends the child and everything it started.
  void Kill() {
    std::lock_guard lock(mu);
    child.Kill();
  }
  // The kill comes before the wait, so a server that ignores the end of its input cannot hold up
  // the reaping.
  void Reap() {
    std::lock_guard lock(mu);
    child.CloseStdin();
    child.Kill();
    child.Wait();
  }
};

core::Result<std::unique_ptr<StdioClient>> ConnectStdio(const core::ContextPtr& ctx,
                                                        std::string_view command,
                                                        const std::vector<std::string>& args) {
  return ConnectStdio(ctx, ctx, command, args);
}

core::Result<std::unique_ptr<StdioClient>> ConnectStdio(const core::ContextPtr& life,
                                                        const core::ContextPtr& handshake,
                                                        std::string_view command,
                                                        const std::vector<std::string>& args) {
  std::string cmd = core::TrimSpaceCopy(command);
  if (cmd.empty()) return core::Fail("mcp command required");
  if (auto err = life->Err()) return core::Fail(*err);
  if (auto err = handshake->Err()) return core::Fail(*err);
  std::string path = TRY(process::LookPath(cmd));

  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) return core::Fail(core::ErrnoError("open", "/dev/null", errno));
  process::Spec spec;
  // The resolved path is what runs, while argv[0] keeps the trimmed command as given. Nothing
  // splits the command into words: options must come in args.
  spec.path = path;
  spec.argv.push_back(cmd);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_pipe = true;
  // What the server prints on stderr is discarded, so it cannot fill a pipe that nobody reads.
  spec.stderr_fd = devnull;
  // What the server starts (the node process behind a launcher, helpers
  // that leave its session) ends with it, and no helper keeps its output
  // open once it has ended.
  spec.tree = process::Tree::kEndsWithProgram;
  // The result is checked after devnull is closed, so a failed spawn does not leak the descriptor.
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) return std::unexpected(child.error());

  auto c = std::unique_ptr<StdioClient>(new StdioClient());
  c->life_ = std::make_shared<StdioClient::Lifetime>();
  c->life_->child = std::move(*child);
  c->pid_ = c->life_->child.pid();
  c->stdin_fd_ = c->life_->child.stdin_fd();
  c->stdout_fd_ = c->life_->child.stdout_fd();
  c->bound_ctx_ = life;
  // Captures the Lifetime and not the client, as the hook may run while the client is being
  // destroyed.
  c->bound_hook_ = life->AfterDone([life = c->life_] { life->Kill(); });
  if (auto st = c->initialize(handshake); !st) {
    // A server that ended by itself says so; its status tells more than the
    // read error it left behind.
    if (st.error().Is(kErrConnectionLost)) c->WaitEnded(std::chrono::milliseconds(500));
    // Must be read before Close, whose kill would otherwise show up as the way the server ended.
    std::string ended = c->ExitText();
    (void)c->Close();
    if (ended.empty()) return std::unexpected(st.error());
    // Gives, for example, "EOF (the server exited with status 1)". This is a new error made from
    // text, without the kind of the first one.
    return core::Fail(st.error().message() + " (the server " + ended + ")");
  }
  return c;
}

bool StdioClient::Alive() const { return life_ && !life_->Ended(); }

bool StdioClient::WaitEnded(std::chrono::milliseconds limit) const {
  return !life_ || life_->child.AwaitEnd(limit);
}

// Decodes the raw wait status: on Linux 256 reads as "exited with status 1" and 9 as "was ended by
// signal 9".
std::string StdioClient::ExitText() const {
  if (!life_) return "";
  auto status = life_->Ended();
  if (!status) return "";
  if (WIFEXITED(*status)) return "exited with status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "was ended by signal " + std::to_string(WTERMSIG(*status));
  return "ended";
}

StdioClient::~StdioClient() { (void)Close(); }

// Takes no Turn, so it works while a call hangs: that call then reads the end of the output and
// gives its Turn back.
void StdioClient::Abort() {
  if (life_) life_->Kill();
}

core::Status StdioClient::Close() {
  // The background context sets no limit, so this waits for the exchange in progress however long
  // it takes; Abort beforehand cuts it short. life_ stays set, so the destructor's Close after an
  // explicit one runs Reap again.
  auto turn = Turn::Take(*this, core::Context::Background());
  if (!life_) return {};
  if (bound_ctx_) bound_ctx_->RemoveAfterDone(bound_hook_);
  life_->Reap();
  return {};
}

core::Status StdioClient::writeLine(const jsonutil::Json& msg) {
  // JSON escapes line breaks inside strings, so the one added here is the only one and marks the
  // end of the message.
  std::string line = jsonutil::Marshal(msg);
  line.push_back('\n');
  // The descriptor stays open until Close, which waits for this exchange.
  return writeAll(stdin_fd_, line);
}

core::Result<std::string> StdioClient::readLine(const core::ContextPtr& ctx) {
  std::unique_ptr<Waker> waker;
  for (;;) {
    // One read may bring several lines, and poll does not report bytes already taken from the
    // pipe, so the buffer is searched first. With "A\nB" in it, "A\n" is returned and "B" waits
    // for the rest of its line.
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Reached only without a complete line. The check follows each append, so the buffer holds at
    // most kMaxLine plus one chunk, 33554432 + 4096 bytes.
    if (buffered_.size() > kMaxLine) return core::Fail("mcp: server line too long");
    if (auto err = ctx->Err()) return core::Fail(*err);
    // Armed on the first wait, so a line that is already buffered costs no pipe and no hook.
    if (!waker) waker = TRY(Waker::Arm(ctx));
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("poll", "", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: checked above
    char buf[kReadChunk];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::ErrnoError("read", "|0", errno));
    }
    // An unfinished line left in the buffer is not returned: without its line break it is no whole
    // message.
    if (n == 0) return core::Fail("EOF");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

core::Status StdioClient::notify(std::string_view method,
                                 const std::optional<jsonutil::Json>& params) {
  // A notification has no id and gets no answer, so the Turn covers just the write.
  auto turn = TRY(Turn::Take(*this, core::Context::Background()));
  if (!life_) return core::Fail("mcp client closed");
  auto msg = jsonutil::Object().Put("jsonrpc", "2.0").Put("method", method).Build();
  if (params) msg["params"] = *params;
  return writeLine(msg);
}

core::Result<jsonutil::Json> StdioClient::call(const core::ContextPtr& ctx, std::string_view method,
                                               const jsonutil::Json& params) {
  auto turn = TRY(Turn::Take(*this, ctx));
  if (!life_) return core::Fail("mcp client closed");
  const uint64_t id = ++next_id_;
  // When the context's end killed the child, the pipe error is a mere consequence, so the
  // context's own error is reported. Any other failure to write or read gets the kind
  // kErrConnectionLost with its text kept.
  auto lost = [&](const core::Error& e) -> core::Error {
    if (auto err = ctx->Err()) return *err;
    return core::Error(e.message(), &kErrConnectionLost);
  };
  if (auto st = writeLine(jsonutil::Object()
                              .Put("jsonrpc", "2.0")
                              .Put("id", id)
                              .Put("method", method)
                              .Put("params", params));
      !st) {
    return core::Fail(lost(st.error()));
  }
  for (;;) {
    // readLine returns buffered lines without looking at the context, so a server that keeps
    // sending unrelated lines is cut off here.
    if (auto err = ctx->Err()) return core::Fail(*err);
    auto read = readLine(ctx);
    if (!read) return core::Fail(lost(read.error()));
    std::string line = std::move(*read);
    std::string_view text = core::TrimSpace(line);
    if (text.empty()) continue;
    auto msg = jsonutil::Parse(text);
    if (!msg || !msg->is_object()) continue;
    auto idv = msg->find("id");
    // Also drops late answers: if call 3 timed out and its answer arrives during call 4, 3 does
    // not match and reading goes on. A string id such as "4" does not match either.
    if (idv == msg->end() || !idv->is_number_unsigned() || idv->get<uint64_t>() != id) continue;
    auto err = msg->find("error");
    // An "error" of null counts as no error. One without a message string still fails, with
    // nothing after "mcp <method>: ".
    if (err != msg->end() && !err->is_null()) {
      std::string message;
      if (err->is_object()) {
        if (auto m = err->find("message"); m != err->end() && m->is_string()) {
          message = m->get<std::string>();
        }
      }
      return core::Failf("mcp {}: {}", method, message);
    }
    auto result = msg->find("result");
    // An answer without "result" becomes JSON null: ListTools rejects that as not an object, while
    // CallTool hands back "null".
    return result == msg->end() ? jsonutil::Json() : *result;
  }
}

// The notification may go out only after the server has answered "initialize". ready_ is set last,
// so ListTools and CallTool refuse to run until both steps have succeeded.
core::Status StdioClient::initialize(const core::ContextPtr& ctx) {
  TRY(call(ctx, "initialize",
           jsonutil::Object()
               .Put("protocolVersion", kProtocolVersion)
               .Put("capabilities", jsonutil::Json::object())
               .Put("clientInfo",
                    jsonutil::Object().Put("name", "tidewell").Put("version", "1.0").Build())
               .Build()));
  TRY(notify("notifications/initialized", std::nullopt));
  ready_ = true;
  return {};
}

core::Result<std::vector<ToolDef>> StdioClient::ListTools(const core::ContextPtr& ctx) {
  if (!ready_) return core::Fail("mcp not initialized");
  jsonutil::Json result = TRY(call(ctx, "tools/list", jsonutil::Json::object()));
  if (!result.is_object()) {
    return core::Fail("mcp tools/list: result is not an object");
  }
  std::vector<ToolDef> out;
  auto tools = result.find("tools");
  // A missing or null list means a server without tools, not a failure.
  if (tools == result.end() || tools->is_null()) return out;
  if (!tools->is_array()) return core::Fail("mcp tools/list: tools is not a list");
  for (const auto& t : *tools) {
    if (!t.is_object()) return core::Fail("mcp tools/list: tool is not an object");
    ToolDef def;
    if (auto n = t.find("name"); n != t.end()) def.name = trimmed(*n);
    if (auto d = t.find("description"); d != t.end()) def.description = trimmed(*d);
    if (auto s = t.find("inputSchema"); s != t.end()) def.input_schema = *s;
    // A nameless tool could not be called, so it is skipped, whereas an entry that is not an
    // object fails the whole list above.
    if (def.name.empty()) continue;
    out.push_back(std::move(def));
  }
  return out;
}

core::Result<std::string> StdioClient::CallTool(const core::ContextPtr& ctx, std::string_view name,
                                                const jsonutil::Json& arguments) {
  if (!ready_) return core::Fail("mcp not initialized");
  jsonutil::Json result = TRY(call(
      ctx, "tools/call", jsonutil::Object().Put("name", name).Put("arguments", arguments).Build()));
  // A result of another shape is handed back as it came.
  auto raw = [&] { return jsonutil::Marshal(result); };
  if (!result.is_object()) return raw();
  std::vector<std::string> texts;
  if (auto content = result.find("content"); content != result.end() && !content->is_null()) {
    if (!content->is_array()) return raw();
    for (const auto& item : *content) {
      if (!item.is_object()) return raw();
      auto text = item.find("text");
      if (text == item.end() || text->is_null()) continue;
      if (!text->is_string()) return raw();
      const auto& s = text->get_ref<const std::string&>();
      // Trimming only decides whether the text is blank; what is kept has its own spaces and line
      // breaks.
      if (!core::TrimSpace(s).empty()) texts.push_back(s);
    }
  }
  bool is_error = false;
  if (auto e = result.find("isError"); e != result.end() && !e->is_null()) {
    if (!e->is_boolean()) return raw();
    is_error = e->get<bool>();
  }
  std::string answer = core::Join(texts, "\n");
  // Two texts "one" and "two" give "one\ntwo", whether or not isError is set. The flag matters
  // only without text, where an empty answer would hide the failure.
  if (is_error && answer.empty()) answer = "mcp tool error";
  return answer;
}

}  // namespace mcp
