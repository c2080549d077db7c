/*
 * Turns a stored profile into an agent that talks to a chat server, and carries requests and
 * replies between the agents' types and the chat client's. BuildWithTimeout settles the base URL
 * and the model, then wraps a configured client in a chatAgent. Chat and ChatStream reject an
 * empty message list before they reach the provider, and pass a client's error on under the
 * agent's name. URL parsing feeds the loopback test that decides whether the local runtime's
 * address replaces the profile's own.
 */
#include "internal/quendaldesktop/agents/agent.h"

#include <array>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/chat/llamacpp.h"
#include "internal/shared/ai/chat/urls.h"
#include "internal/shared/core/strings.h"

namespace agents {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> URLHostname(std::string_view url) {
  size_t colon = url.find(':');
  // A colon at 0 would mean an empty scheme, and scheme[0] below needs at least one character.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!IsAlpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:8080" gives the host "::1" and the port "8080".
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return core::ToLowerASCII(host);
}

namespace {

bool isLoopbackBaseURL(std::string_view base_url) {
  auto host = URLHostname(base_url);
  if (!host) return false;
  return *host == "localhost" || *host == "127.0.0.1" || *host == "::1" || *host == "0.0.0.0";
}

// The chat client names itself at the head of its errors ("llama.cpp chat
// 401 ..."), the same words for every agent; a failure says which agent
// failed instead.
core::Error NamedForAgent(const core::Error& err, const chat::Provider& provider,
                          std::string_view agent) {
  const std::string client = provider.Name();
  const std::string& text = err.message();
  if (client.empty() || !text.starts_with(client)) return err;
  std::string_view rest = std::string_view(text).substr(client.size());
  // The client's name must end here, or the text merely begins with the same letters and stays as
  // it is. For the agent "Local", "llama.cpp chat 401" becomes: agent "Local" chat 401. The kind
  // is carried over, so callers can still test for it.
  if (!rest.empty() && rest[0] != ' ' && rest[0] != ':') return err;
  return core::Error("agent " + core::GoQuote(agent) + std::string(rest), err.kind());
}

// The model comes from the agent, since a request has no field for it. Unset optionals stay unset.
chat::ChatRequest ToClientRequest(const ChatRequest& req, const std::string& model) {
  chat::ChatRequest out;
  out.model = model;
  out.messages = req.messages;
  out.temperature = req.temperature;
  out.max_tokens = req.max_tokens;
  return out;
}

}  // namespace

core::Result<ChatResponse> chatAgent::Chat(const core::ContextPtr& ctx, const ChatRequest& req) {
  if (req.messages.empty()) return core::Fail("at least one message is required");
  auto resp = provider_->Chat(ctx, ToClientRequest(req, model_));
  if (!resp) return core::Fail(NamedForAgent(resp.error(), *provider_, name_));
  return ChatResponse{std::move(resp->message), resp->usage};
}

core::Result<ChatResponse> chatAgent::ChatStream(const core::ContextPtr& ctx,
                                                 const ChatRequest& req,
                                                 const DeltaFunc& on_delta) {
  if (req.messages.empty()) return core::Fail("at least one message is required");
  auto* streaming = dynamic_cast<chat::StreamingProvider*>(provider_.get());
  if (!streaming) {
    // Chat has already put the agent's name on an error, so this result goes back unchanged. The
    // whole reply counts as one fragment, and an empty reply as none.
    auto resp = Chat(ctx, req);
    if (resp && !resp->message.empty() && on_delta) on_delta(resp->message);
    return resp;
  }
  auto resp = streaming->ChatStream(ctx, ToClientRequest(req, model_), on_delta);
  if (!resp) return core::Fail(NamedForAgent(resp.error(), *provider_, name_));
  return ChatResponse{std::move(resp->message), resp->usage};
}

core::Result<AgentPtr> BuildWithTimeout(std::string_view runtime_base_url,
                                        std::chrono::nanoseconds timeout, const Config& profile) {
  std::string base_url(core::TrimSpace(profile.base_url));
  std::string_view runtime = core::TrimSpace(runtime_base_url);
  if (TargetsLocalRuntime(profile) && !runtime.empty()) base_url = std::string(runtime);
  if (base_url.empty()) {
    return core::Fail("agent " + core::GoQuote(profile.name) + " has no base URL configured");
  }
  std::string model(core::TrimSpace(profile.model));
  if (model.empty()) model = kDefaultModel;
  chat::Config config;
  config.base_url = chat::NormalizeBaseURL(base_url);
  config.model = model;
  config.api_key = core::TrimSpaceCopy(profile.api_key);
  config.timeout = timeout;
  return AgentPtr(std::make_shared<chatAgent>(
      profile.name, std::make_shared<chat::LlamaCpp>(std::move(config)), model));
}

// The kind is compared exactly, so "Local" does not count. A base URL such as "localhost:8080"
// parses to an empty host and is not loopback either.
bool TargetsLocalRuntime(const Config& profile) {
  if (profile.kind != kKindLocal) return false;
  std::string_view base = core::TrimSpace(profile.base_url);
  return base.empty() || isLoopbackBaseURL(base);
}

// Looks for the markers anywhere in the lower-cased name. "llama-3-8b" contains "8b";
// "llama-3-70b" does not contain "7b", as the 0 stands between.
bool SmallLocalModel(std::string_view model) {
  std::string name = core::ToLowerASCII(core::TrimSpace(model));
  if (name.empty()) return false;
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "7b", "8b", "codellama", "phi-", "gemma-2b", "qwen2.5-0.5b", "qwen2.5-1.5b"};
  for (auto marker : kMarkers) {
    if (core::Contains(name, marker)) return true;
  }
  return false;
}

}  // namespace agents
