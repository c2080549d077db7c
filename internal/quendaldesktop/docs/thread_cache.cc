#include "internal/quendaldesktop/docs/thread_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "internal/shared/core/strings.h"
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
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> CurrentIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

std::string EncodeSessionFile(Session& record, const CachedThread* prev, CachedThread& next) {
  // Everything but the messages, encoded the ordinary way.
  std::vector<Message> messages = std::move(record.messages);
  record.messages.clear();
  std::string shell = jsonutil::MarshalFile(ToJson(record));
  record.messages = std::move(messages);

  const bool reuse = prev && prev->HasEncoding();
  next.encoded.clear();
  next.encoded_at.clear();
  next.encoded_at.reserve(record.messages.size() + 1);
  if (reuse) next.encoded.reserve(prev->encoded.size() + 512);
  for (size_t i = 0; i < record.messages.size(); ++i) {
    next.encoded_at.push_back(next.encoded.size());
    if (reuse && i < prev->record.messages.size() &&
        prev->record.messages[i] == record.messages[i]) {
      next.encoded += prev->EncodedMessage(i);
    } else {
      AppendEncodedMessage(next.encoded, record.messages[i]);
    }
  }
  next.encoded_at.push_back(next.encoded.size());
  if (record.messages.empty()) return shell;

  size_t at = shell.find(kEmptyMessages);
  if (at == std::string::npos) {
    // Not the layout this expects: encode the whole record instead.
    return jsonutil::MarshalFile(ToJson(record));
  }
  at += kEmptyMessages.size() - 2;  // at the "[]"
  std::string out;
  out.reserve(shell.size() + next.encoded.size() + record.messages.size() * 6 + 8);
  out.append(shell, 0, at);
  out += '[';
  for (size_t i = 0; i < record.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += kMessageIndent;
    out += next.EncodedMessage(i);
  }
  out += "\n  ]";
  out.append(shell, at + 2, std::string::npos);
  return out;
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
