/*
 * Starts the account's MCP servers as child processes, keeps their connections and offers their
 * tools to a chat's registry. SetServers fills the entry list, StartDue asks for approval where
 * needed and launches a connecting thread per server, WaitStarted waits for those threads, and
 * RegisterTools then adds the tools of connected servers. Entries, answers and tasks are shared
 * under mu_, which is released for slow work such as handshakes, questions and closing clients.
 * Work done without the lock finds its entry again by id and generation, and drops its result when
 * that pair is gone.
 */
#include "internal/quendaldesktop/mcp/pool.h"

#include <fmt/core.h>

#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/managerlink/records.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/secrets/secrets.h"

namespace mcp {
namespace {

using Clock = std::chrono::steady_clock;

// States in which an entry already belongs to a running question, start or connection. StartDue
// must pass over these, or one server would be launched twice.
bool busy(std::string_view state) {
  return state == kStateWaitingApproval || state == kStateStarting || state == kStateConnected;
}

std::string limitText(std::chrono::milliseconds d) {
  return core::FormatDuration(std::chrono::duration_cast<core::Nanos>(d));
}

// The argument example of a tool: its schema's property names with their
// types, so the model knows what to send.
std::string argumentsHint(const jsonutil::Json& schema) {
  jsonutil::Json args = jsonutil::Json::object();
  if (schema.is_object()) {
    auto props = schema.find("properties");
    if (props != schema.end() && props->is_object()) {
      for (const auto& [name, prop] : props->items()) {
        // A property typed "string" is shown as "string"; one whose type is missing or is a list,
        // such as ["string","null"], falls back to "value".
        std::string type = "value";
        if (prop.is_object()) {
          if (auto t = prop.find("type"); t != prop.end() && t->is_string()) type = *t;
        }
        args[name] = type;
      }
    }
  }
  return jsonutil::Marshal(jsonutil::Object().Put("arguments", args));
}

}  // namespace

jsonutil::Json ToJson(const ServerState& s) {
  // A server's arguments may carry its token, and what it answered a failed
  // start may echo them.
  std::vector<std::string> args;
  for (const auto& a : s.args) args.push_back(secrets::MaskOutput(a));
  return jsonutil::Object()
      .Put("id", s.id)
      .Put("name", s.name)
      .Put("command", s.command)
      .Put("args", args)
      .Put("enabled", s.enabled)
      .Put("connected", s.connected)
      .Put("toolCount", s.tool_count)
      .Put("state", s.state)
      .PutOmitEmpty("reason", secrets::MaskOutput(s.reason));
}

// Makes a name fit for use inside a tool name: " My-Server " becomes "my_server", and a blank name
// becomes "server". Characters other than spaces and dashes are kept.
std::string sanitizeName(std::string_view text) {
  std::string s = core::ToLower(core::TrimSpace(text));
  for (char& c : s) {
    if (c == ' ' || c == '-') c = '_';
  }
  return s.empty() ? "server" : s;
}

// Zero or negative handshake and call limits would end every attempt at once, so they take the
// defaults. For retry_failed zero is a valid choice, meaning no pause before the next try, and
// only a negative value is replaced.
Limits WithDefaults(Limits l) {
  const Limits d;
  if (l.handshake <= l.handshake.zero()) l.handshake = d.handshake;
  if (l.call <= l.call.zero()) l.call = d.call;
  if (l.retry_failed < l.retry_failed.zero()) l.retry_failed = d.retry_failed;
  return l;
}

// The pool has to be owned by a shared_ptr: RegisterTools hands out weak_from_this(), which would
// be empty otherwise, and a lost server could then not be reported back.
std::shared_ptr<Pool> Pool::New(Limits limits) { return std::shared_ptr<Pool>(new Pool(limits)); }

Pool::Pool(Limits limits) : limits_(WithDefaults(limits)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  life_ = ctx;
  stop_ = cancel;
}

// Shutdown may have run already; a second run finds no clients and no tasks. It is needed here
// because destroying a thread that was not joined ends the program.
Pool::~Pool() { Shutdown(); }

// Starts and tool registrations copy the limits they use, so new values reach later ones only.
void Pool::SetLimits(Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = WithDefaults(limits);
}

Limits Pool::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

std::chrono::steady_clock::time_point Pool::ListedAt() const {
  std::lock_guard lock(mu_);
  return listed_at_;
}

void Pool::closeAll(std::vector<std::shared_ptr<StdioClient>>& clients) {
  // Kill first: a tool call in progress holds its client's lock until its
  // read ends.
  for (auto& c : clients) c->Abort();
  for (auto& c : clients) (void)c->Close();
  clients.clear();
}

// The generation tells an entry from an earlier one with the same id. The pointer is good only
// while mu_ stays held, since SetServers replaces the whole list.
Pool::Entry* Pool::findLocked(const std::string& id, uint64_t generation) {
  for (auto& e : entries_) {
    if (e.id == id && e.generation == generation) return &e;
  }
  return nullptr;
}

// Moves connected servers whose process has ended to the failed state. The clients are handed to
// the caller, who closes them after releasing mu_, because closing can wait for a tool call in
// progress.
void Pool::noteDeadLocked(std::vector<std::shared_ptr<StdioClient>>& closing) {
  for (auto& e : entries_) {
    if (e.state != kStateConnected || !e.client || e.client->Alive()) continue;
    e.state = kStateFailed;
    e.reason =
        "the server " + e.client->ExitText() + "; it starts again with the next chat message";
    // A zero time is already past, so the next StartDue may start the server without the pause
    // that follows a failed start.
    e.retry_at = {};
    e.tools.clear();
    closing.push_back(std::move(e.client));
    e.client.reset();
  }
}

void Pool::SetServers(const std::vector<managerlink::MCPServer>& listed) {
  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    std::vector<Entry> next;
    for (const auto& s : listed) {
      if (!s.enabled || core::TrimSpace(s.command).empty()) continue;
      bool seen = false;
      // The first usable entry with an id wins. Disabled entries and those with a blank command
      // were skipped above, so they do not claim the id.
      for (const auto& n : next) seen = seen || n.id == s.id;
      if (seen) continue;
      auto old = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.id == s.id && e.name == s.name && e.command == s.command && e.args == s.args;
      });
      // An unchanged server moves over whole, with its state, client and generation, so refreshing
      // the list does not interrupt it. Taking it out of entries_ leaves there only what is to be
      // closed.
      if (old != entries_.end()) {
        next.push_back(std::move(*old));
        entries_.erase(old);
        continue;
      }
      Entry e;
      e.id = s.id;
      e.name = s.name;
      e.command = s.command;
      e.args = s.args;
      e.fingerprint = commandrunner::Fingerprint(s.command, s.args);
      // A changed server counts as new. If its arguments change while generation 3 is still
      // starting, the new entry gets a higher number, and the old start finds no entry and closes
      // its own client.
      e.generation = ++next_generation_;
      next.push_back(std::move(e));
    }
    for (auto& gone : entries_) {
      if (gone.client) closing.push_back(std::move(gone.client));
    }
    entries_ = std::move(next);
    listed_at_ = Clock::now();
    // Removing a server that was starting can end a WaitStarted, so the waiters look again.
    cv_.notify_all();
  }
  closeAll(closing);
}

void Pool::goLocked(std::function<void()> fn) {
  // Tasks that have ended set their flag under mu_ as their last step, so
  // joining them here cannot wait on this lock.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared by the thread and its list record, so it outlives whichever goes first.
  auto done = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                          fn();
                          std::lock_guard lock(mu_);
                          *done = true;
                          cv_.notify_all();
                        }),
                        done});
}

void Pool::launchLocked(Entry& e) {
  // A new generation for each launch makes any StartDue still holding the previous number miss the
  // entry, so it cannot launch it again. The thread gets copies of the fields because the entry
  // may move or vanish while it runs.
  e.generation = ++next_generation_;
  e.state = kStateStarting;
  e.reason.clear();
  e.tools.clear();
  goLocked([this, id = e.id, gen = e.generation, command = e.command, args = e.args,
            limits = limits_] { connect(id, gen, command, args, limits); });
  cv_.notify_all();
}

void Pool::connect(const std::string& id, uint64_t generation, const std::string& command,
                   const std::vector<std::string>& args, Limits limits) {
  // The handshake limit covers connecting and listing tools together. Its context derives from
  // life_, so Shutdown cuts it short as well.
  auto [handshake, cancel] = core::WithTimeout(life_, limits.handshake);
  std::shared_ptr<StdioClient> client;
  std::vector<ToolDef> tools;
  std::string reason;
  if (auto conn = ConnectStdio(life_, handshake, command, args)) {
    client = std::move(*conn);
    if (auto listed = client->ListTools(handshake)) {
      tools = std::move(*listed);
    } else {
      reason = listed.error().message();
    }
  } else {
    reason = conn.error().message();
  }
  // Read before cancel(), which ends the context itself. The test on life_ keeps a shutdown from
  // being reported as a timeout.
  auto ended = handshake->Err();
  const bool late = !life_->Done() && ended && ended->Is(core::kDeadlineExceeded);
  cancel();
  if (!reason.empty() && late) {
    reason = "no answer within " + limitText(limits.handshake) + " (the handshake limit)";
  }

  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    Entry* e = findLocked(id, generation);
    // The server was removed, changed or stopped during the handshake, so nobody will own this
    // client and it is closed below.
    if (!e || stopping_ || e->state != kStateStarting) {
      if (client) closing.push_back(std::move(client));
    } else if (reason.empty()) {
      core::Logf("mcp server {}: connected ({} tools)", core::GoQuote(e->name), tools.size());
      e->state = kStateConnected;
      e->client = std::move(client);
      e->tools = std::move(tools);
    } else {
      core::Logf("mcp server {}: not started: {}", core::GoQuote(e->name), reason);
      e->state = kStateFailed;
      e->reason = reason;
      // Counted from the end of the failed attempt: with a pause of 30 s, a start that fails at
      // second 10 is not tried again before second 40.
      e->retry_at = Clock::now() + limits.retry_failed;
      if (client) closing.push_back(std::move(client));
    }
    cv_.notify_all();
  }
  closeAll(closing);
}

void Pool::StartDue(const Gate& gate) {
  struct Due {
    std::string id;
    uint64_t generation;
    std::string command;
    std::vector<std::string> args;
    std::string fingerprint;
  };
  std::vector<Due> due;
  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Comes before the loop so that a server that has died since the last pass can be started
    // again in this one.
    noteDeadLocked(closing);
    const auto now = Clock::now();
    for (auto& e : entries_) {
      if (busy(e.state)) continue;
      // Checked ahead of the retry time and the approvals: a rejected command is not launched or
      // asked about again. Answers are kept by fingerprint, so servers with the same command and
      // arguments share them.
      if (rejected_.count(e.fingerprint)) {
        e.state = kStateFailed;
        e.reason = std::string(kErrRejected.text);
        continue;
      }
      if (now < e.retry_at) continue;
      if (approved_.count(e.fingerprint)) {
        launchLocked(e);
        continue;
      }
      due.push_back({e.id, e.generation, e.command, e.args, e.fingerprint});
    }
  }
  closeAll(closing);

  // Servers that need no question start before anybody is asked.
  std::vector<Due> questions;
  for (auto& d : due) {
    // The gate is called without mu_. A gate without an allowed function lets nothing through
    // unasked, so the server goes on to the questions.
    if (!(gate.allowed && gate.allowed(d.command, d.args))) {
      questions.push_back(std::move(d));
      continue;
    }
    std::lock_guard lock(mu_);
    Entry* e = findLocked(d.id, d.generation);
    if (e && !stopping_ && !busy(e->state)) launchLocked(*e);
  }

  for (const auto& d : questions) {
    {
      std::lock_guard lock(mu_);
      // Earlier questions may have taken a long time, so everything is checked afresh. An answer
      // just given for one server also settles a later one with the same fingerprint, without a
      // second question.
      Entry* e = findLocked(d.id, d.generation);
      if (stopping_ || !e || busy(e->state)) continue;
      if (approved_.count(d.fingerprint)) {
        launchLocked(*e);
        continue;
      }
      if (rejected_.count(d.fingerprint)) {
        e->state = kStateFailed;
        e->reason = std::string(kErrRejected.text);
        continue;
      }
      // Another chat is asking about the same command right now.
      if (!gate.ask || asking_.count(d.fingerprint)) continue;
      asking_.insert(d.fingerprint);
      e->state = kStateWaitingApproval;
      e->reason.clear();
    }
    // Blocks until somebody answers, so mu_ must be free here. The waiting state and the asking_
    // mark keep other chats from asking the same thing meanwhile.
    core::Status answer = gate.ask(d.command, d.args);
    std::lock_guard lock(mu_);
    asking_.erase(d.fingerprint);
    const bool rejected = !answer && answer.error().Is(kErrRejected);
    // The answer is remembered even if the server has left the list by now, and counts if the same
    // command returns.
    if (answer) approved_.insert(d.fingerprint);
    if (rejected) rejected_.insert(d.fingerprint);
    if (Entry* e = findLocked(d.id, d.generation); e && e->state == kStateWaitingApproval) {
      if (answer && !stopping_) {
        launchLocked(*e);
      } else if (rejected) {
        e->state = kStateFailed;
        e->reason = std::string(kErrRejected.text);
      } else {
        // An error other than a rejection, such as a question that was broken off, settles
        // nothing: the server goes back to idle and a later StartDue can ask again.
        e->state = kStateIdle;
        e->reason = answer ? "" : answer.error().message();
      }
    }
    cv_.notify_all();
  }
}

void Pool::WaitStarted(const core::ContextPtr& ctx) {
  // Waits in short slices so that the end of ctx is noticed without a hook
  // that could outlive this pool.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  // Only servers in the starting state hold the caller up; one that waits for approval does not.
  // Shutdown ends the wait too.
  auto starting = [&] {
    if (stopping_) return false;
    for (const auto& e : entries_) {
      if (e.state == kStateStarting) return true;
    }
    return false;
  };
  while (starting() && !ctx->Done()) cv_.wait_for(lock, kSlice);
}

void Pool::serverLost(const std::string& id, uint64_t generation, std::string reason) {
  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    Entry* e = findLocked(id, generation);
    // Several calls can notice the same loss, or noteDeadLocked can be first. Only the first
    // report changes the entry, and a restarted server has another generation.
    if (!e || e->state != kStateConnected) return;
    e->state = kStateFailed;
    e->reason = std::move(reason);
    e->retry_at = {};
    e->tools.clear();
    if (e->client) closing.push_back(std::move(e->client));
    e->client.reset();
    cv_.notify_all();
  }
  closeAll(closing);
}

void Pool::RegisterTools(agentloop::Registry* tools) {
  if (!tools) return;
  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    noteDeadLocked(closing);
    const std::weak_ptr<Pool> self = weak_from_this();
    for (const auto& e : entries_) {
      if (e.state != kStateConnected || !e.client) continue;
      const std::string server = sanitizeName(e.name);
      // The registered tool holds weak pointers only, so a registry that outlives the chat keeps
      // neither the child nor the pool alive.
      const std::weak_ptr<StdioClient> weak = e.client;
      for (const auto& t : e.tools) {
        // Server "My-Files" with tool "Read File" is registered as "mcp_my_files_read_file"; the
        // call itself sends the tool's original name.
        tools->Add(
            "mcp_" + server + "_" + sanitizeName(t.name),
            fmt::format("MCP ({}): {}", e.name, t.description), argumentsHint(t.input_schema),
            [self, weak, id = e.id, gen = e.generation, name = e.name, tool = t.name,
             limit = limits_.call](const core::ContextPtr& ctx,
                                   const agentloop::Args& args) -> core::Result<std::string> {
              auto client = weak.lock();
              if (!client) return core::Failf("mcp server {} not connected", core::GoQuote(name));
              jsonutil::Json arguments = jsonutil::Json::object();
              // The hint shows the values wrapped in "arguments", but a model may also send them
              // flat. If the wrapper is missing or not an object, all given arguments are passed
              // on as they are.
              auto inner = args.find("arguments");
              if (inner != args.end() && inner->second.is_object()) {
                arguments = inner->second;
              } else {
                for (const auto& [k, v] : args) arguments[k] = v;
              }
              auto [call_ctx, cancel] = core::WithTimeout(ctx, limit);
              auto out = client->CallTool(call_ctx, tool, arguments);
              // Only the per-call limit counts as late. When the caller's own context has ended,
              // the client's error is returned unchanged.
              const bool late = !out && call_ctx->Done() && !ctx->Done();
              cancel();
              if (out) return out;
              if (out.error().Is(kErrConnectionLost)) {
                // Its exit status, when it is on its way out, says more.
                client->WaitEnded(std::chrono::seconds(1));
                std::string how = client->ExitText();
                if (how.empty()) how = "stopped answering (" + out.error().message() + ")";
                if (auto pool = self.lock()) {
                  pool->serverLost(
                      id, gen,
                      "the server " + how + "; it starts again with the next chat message");
                }
                return core::Failf("mcp server {} {}; it starts again with the next message",
                                   core::GoQuote(name), how);
              }
              if (late) {
                return core::Failf("mcp server {} gave no answer within {} (the per-call limit)",
                                   core::GoQuote(name), limitText(limit));
              }
              return out;
            });
      }
    }
  }
  closeAll(closing);
}

std::vector<ServerState> Pool::List() {
  std::vector<ServerState> out;
  std::vector<std::shared_ptr<StdioClient>> closing;
  {
    std::lock_guard lock(mu_);
    noteDeadLocked(closing);
    for (const auto& e : entries_) {
      const bool connected = e.state == kStateConnected;
      // Enabled is always true because SetServers keeps no disabled server.
      out.push_back(ServerState{e.id, e.name, e.command, e.args, true, connected,
                                connected ? static_cast<int64_t>(e.tools.size()) : 0, e.state,
                                e.reason});
    }
  }
  closeAll(closing);
  return out;
}

// Runs one background call at a time and returns false if another is running or the pool is
// stopping. The function runs without mu_, so it may use the pool, but it must not call Shutdown,
// which would wait for its own thread. It should return once its context ends.
bool Pool::RunInBackground(std::function<void(const core::ContextPtr&)> fn) {
  std::lock_guard lock(mu_);
  if (stopping_ || background_running_) return false;
  background_running_ = true;
  goLocked([this, fn = std::move(fn)] {
    fn(life_);
    std::lock_guard done(mu_);
    background_running_ = false;
  });
  return true;
}

bool Pool::BackgroundRunning() const {
  std::lock_guard lock(mu_);
  return background_running_;
}

void Pool::Shutdown() {
  std::vector<std::shared_ptr<StdioClient>> clients;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ before anything is stopped: launches and background calls check it under the
    // same lock, so no new task can start afterwards.
    stopping_ = true;
    for (auto& e : entries_) {
      if (e.client) clients.push_back(std::move(e.client));
      e.client.reset();
      e.tools.clear();
      if (busy(e.state)) e.state = kStateIdle;
    }
    cv_.notify_all();
  }
  // Ends every handshake and background call, and kills every child.
  if (stop_) stop_();
  // Aborted before the joins, since a task may be stuck in a call to one of these clients.
  for (auto& c : clients) c->Abort();
  for (;;) {
    // The list is taken out and joined without mu_, because each task needs that lock for its last
    // step.
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.thread.join();
  }
  closeAll(clients);
}

}  // namespace mcp
