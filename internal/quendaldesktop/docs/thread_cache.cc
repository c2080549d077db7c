#include "internal/quendaldesktop/docs/thread_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/compact.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

// In the file, a message sits in the "messages" array of the top object:
// two levels of two spaces deep.
constexpr std::string_view kMessageIndent = "\n    ";
constexpr std::string_view kEmptyMessages = "\n  \"messages\": []";

// A message's text at its depth in the file. Newlines in the encoding are
// structural only (strings escape theirs), so indenting after each of them
// moves the whole object.
void AppendEncodedMessage(std::string& out, const Message& m) {
  std::string flat = jsonutil::MarshalIndent(ToJson(m));
  size_t start = 0;
  while (true) {
    size_t nl = flat.find('\n', start);
    if (nl == std::string::npos) {
      out.append(flat, start, std::string::npos);
      return;
    }
    out.append(flat, start, nl - start);
    out += kMessageIndent;
    start = nl + 1;
  }
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id = core::StampOf(st);
  id.ctime_ns = 0;
  return id;
}

std::optional<FileIdentity> CurrentIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

void EncodeSessionFile(const CachedThread* prev, CachedThread& next, size_t same_prefix) {
  Session& record = next.record;
  const size_t n = record.messages.size();
  // Which messages are prev's at the same place, text and all.
  std::vector<bool> reused(n, false);
  // The wire text follows when prev has one to copy from; otherwise it is
  // made when first asked for.
  auto make_wire = [&] {
    if (prev && prev->wire_made_.load(std::memory_order_acquire)) {
      std::call_once(next.wire_once_, [&] { next.makeWire(prev, &reused); });
    }
  };

  // Everything but the messages, encoded the ordinary way.
  std::vector<Message> messages = std::move(record.messages);
  record.messages.clear();
  std::string shell = jsonutil::MarshalFile(ToJson(record));
  record.messages = std::move(messages);

  next.message_spans.clear();
  size_t at = shell.find(kEmptyMessages);
  if (record.messages.empty() || at == std::string::npos) {
    // No messages, or not the layout this expects: the ordinary encoding.
    next.text = record.messages.empty() ? std::move(shell) : jsonutil::MarshalFile(ToJson(record));
    make_wire();
    return;
  }
  at += kEmptyMessages.size() - 2;  // at the "[]"
  const bool reuse = prev && prev->HasEncoding();
  std::string& out = next.text;
  out.clear();
  out.reserve(shell.size() + (reuse ? prev->text.size() : 0) + 512);
  out.append(shell, 0, at);
  out += '[';
  next.message_spans.reserve(n);
  size_t i = 0;
  // Messages the caller vouches for come over as one block, separators and
  // all.
  const size_t block = reuse ? std::min({same_prefix, prev->message_spans.size(), n}) : 0;
  if (block > 0) {
    out += kMessageIndent;
    const size_t from = prev->message_spans[0].first;
    const size_t to = prev->message_spans[block - 1].first + prev->message_spans[block - 1].second;
    const size_t base = out.size();
    out.append(prev->text, from, to - from);
    for (; i < block; ++i) {
      next.message_spans.emplace_back(prev->message_spans[i].first - from + base,
                                      prev->message_spans[i].second);
      reused[i] = true;
    }
  }
  for (; i < n; ++i) {
    if (i > 0) out += ',';
    out += kMessageIndent;
    size_t start = out.size();
    if (reuse && i < prev->message_spans.size() && i < prev->record.messages.size() &&
        prev->record.messages[i] == record.messages[i]) {
      out += prev->EncodedMessage(i);
      reused[i] = true;
    } else {
      AppendEncodedMessage(out, record.messages[i]);
    }
    next.message_spans.emplace_back(start, out.size() - start);
  }
  out += "\n  ]";
  out.append(shell, at + 2, std::string::npos);
  make_wire();
}

const std::string& CachedThread::Wire() const {
  std::call_once(wire_once_, [this] { makeWire(nullptr, nullptr); });
  return wire_;
}

void CachedThread::makeWire(const CachedThread* prev, const std::vector<bool>* reused) const {
  if (!HasEncoding()) {
    wire_ = jsonutil::Marshal(ToJson(record));
  } else if (message_spans.empty()) {
    jsonutil::AppendCompact(wire_, text);
  } else {
    // The file's text without its indentation: the messages that prev holds
    // too come from prev's wire text, runs of them at a time.
    const bool copy = prev && reused && !prev->wire_spans_.empty();
    const std::string_view t(text);
    const size_t n = message_spans.size();
    wire_.reserve(text.size() - (copy ? 0 : text.size() / 3));
    jsonutil::AppendCompact(wire_, t.substr(0, message_spans[0].first));
    wire_spans_.reserve(n);
    for (size_t i = 0; i < n;) {
      if (i > 0) wire_ += ',';
      if (copy && (*reused)[i] && i < prev->wire_spans_.size()) {
        size_t j = i;
        while (j + 1 < n && (*reused)[j + 1] && j + 1 < prev->wire_spans_.size()) ++j;
        const size_t from = prev->wire_spans_[i].first;
        const size_t to = prev->wire_spans_[j].first + prev->wire_spans_[j].second;
        const size_t base = wire_.size();
        wire_.append(prev->wire_, from, to - from);
        for (size_t k = i; k <= j; ++k) {
          wire_spans_.emplace_back(prev->wire_spans_[k].first - from + base,
                                   prev->wire_spans_[k].second);
        }
        i = j + 1;
        continue;
      }
      const size_t start = wire_.size();
      jsonutil::AppendCompact(wire_, EncodedMessage(i));
      wire_spans_.emplace_back(start, wire_.size() - start);
      ++i;
    }
    const auto& last = message_spans.back();
    jsonutil::AppendCompact(wire_, t.substr(last.first + last.second));
  }
  wire_made_.store(true, std::memory_order_release);
}

std::shared_ptr<const CachedThread> ListingForm(const CachedThread& full, bool with_wire) {
  auto slim = std::make_shared<CachedThread>();
  slim->identity = full.identity;
  slim->record.id = full.record.id;
  slim->record.created_at = full.record.created_at;
  slim->record.goal = full.record.goal;
  if (with_wire) {
    std::call_once(slim->wire_once_, [&] {
      slim->wire_ = full.Wire();
      slim->wire_made_.store(true, std::memory_order_release);
    });
  }
  return slim;
}

std::shared_ptr<const CachedThread> ListingForm(std::string id, std::string created_at,
                                                std::string wire) {
  auto slim = std::make_shared<CachedThread>();
  slim->record.id = std::move(id);
  slim->record.created_at = std::move(created_at);
  if (!wire.empty()) {
    std::call_once(slim->wire_once_, [&] {
      slim->wire_ = std::move(wire);
      slim->wire_made_.store(true, std::memory_order_release);
    });
  }
  return slim;
}

bool IsEphemeralReviewSessionGoal(std::string_view goal) {
  return core::TrimSpace(goal).starts_with("Review changes:");
}

std::string MessageKey(const Message& m) {
  std::string key = core::TrimSpaceCopy(m.role);
  key.push_back('\0');
  key += core::TrimSpace(m.content);
  std::string_view at = core::TrimSpace(m.at);
  if (!at.empty()) {
    key.push_back('\0');
    key += at;
  }
  return key;
}

uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::vector<std::pair<uint64_t, uint32_t>> BuildKeyIndex(const Session& record) {
  std::vector<std::pair<uint64_t, uint32_t>> index;
  index.reserve(record.messages.size());
  for (size_t i = 0; i < record.messages.size(); ++i) {
    index.emplace_back(KeyHash(MessageKey(record.messages[i])), static_cast<uint32_t>(i));
  }
  std::sort(index.begin(), index.end());
  return index;
}

}  // namespace docs
