#include "internal/quendaldesktop/files/json.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace files {
namespace {

void PutSearchMembers(jsonutil::Object& o, const SearchRequest& v) {
  o.Put("query", v.query)
      .PutOmitEmpty("path", v.path)
      .PutOmitEmpty("caseSensitive", v.case_sensitive)
      .PutOmitEmpty("wholeWord", v.whole_word)
      .PutOmitEmpty("useRegex", v.use_regex)
      .PutOmitEmpty("include", v.include)
      .PutOmitEmpty("exclude", v.exclude)
      .PutOmitEmpty("useIgnoreFiles", v.use_ignore_files)
      .PutOmitEmpty("maxResults", v.max_results);
}

void ReadSearchMembers(jsonutil::ObjectReader& r, SearchRequest& v) {
  r("query", v.query)("path", v.path)("caseSensitive", v.case_sensitive)("wholeWord", v.whole_word)(
      "useRegex", v.use_regex)("include", v.include)("exclude", v.exclude)(
      "useIgnoreFiles", v.use_ignore_files)("maxResults", v.max_results);
}

}  // namespace

namespace {

// A string as jsonutil::AppendString writes it; one of printable ASCII
// with nothing to escape, as almost every file name is, goes in as it is.
void AppendText(std::string& out, std::string_view s) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
    for (char c : std::string_view("\"\\<>&")) plain[static_cast<unsigned char>(c)] = false;
    return plain;
  }();
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) return jsonutil::AppendString(out, s);
  }
  const size_t at = out.size();
  out.resize(at + s.size() + 2);
  out[at] = '"';
  s.copy(out.data() + at + 1, s.size());
  out[at + 1 + s.size()] = '"';
}

// One item of the listing's reply, its members in declared order.
void AppendItem(std::string& out, std::string_view path, std::string_view name,
                std::string_view kind, int64_t size, std::string_view modified_at,
                const BlockResult& blocked, bool ignored) {
  auto member = [&](std::string_view key, std::string_view value) {
    out += key;
    AppendText(out, value);
  };
  member("{\"path\":", path);
  member(",\"name\":", name);
  member(",\"kind\":", kind);
  if (size != 0) out += ",\"size\":" + std::to_string(size);
  if (!modified_at.empty()) member(",\"modifiedAt\":", modified_at);
  if (blocked.blocked) out += ",\"isBlocked\":true";
  if (!blocked.reason.empty()) member(",\"reason\":", blocked.reason);
  if (ignored) out += ",\"ignored\":true";
  out += '}';
}

}  // namespace

std::string ListReply(const std::vector<TreeItem>& items, std::string_view path) {
  std::string out;
  // Room for the members and their names, a few escapes, and the line end
  // the reply adds: the text is never moved while it grows.
  size_t size = 32 + path.size();
  for (const auto& v : items) {
    size += 96 + v.path.size() + v.name.size() + v.modified_at.size() + v.reason.size();
  }
  out.reserve(size);
  out += "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    const TreeItem& v = items[i];
    if (i > 0) out += ',';
    AppendItem(out, v.path, v.name, v.kind, v.size, v.modified_at, {v.is_blocked, v.reason},
               v.ignored);
  }
  out += "],\"path\":";
  jsonutil::AppendString(out, path);
  out += '}';
  return out;
}

namespace {

std::string ReplyOf(const Browser::Folder& folder, std::string_view path);

}  // namespace

// The kept replies, and the kernel's watch (inotify) of each kept folder:
// a folder's stamp tells a change only once its file system's times can
// tell it apart from the listing (core::StampSettled), but the watch tells
// at once, so a reply made within that granule is kept too while the
// watch saw no entry of its folder made, removed or renamed, nor the folder
// itself go. Where no watch can be had, the stamp alone decides, as before.
struct Browser::KeptListings {
  struct Kept {
    std::string key;  // the folder as asked for, and the path the reply names
    std::string prefix;
    core::FileStamp stamp;
    std::shared_ptr<const std::string> reply;
    bool settled = false;  // the stamp tells every later change
    int wd = -1;           // the folder's watch, -1 without one
    uint64_t seen = 0;     // Seen(wd) before the entries were read
  };
  ~KeptListings() {
    if (watch_fd >= 0) ::close(watch_fd);
  }
  // Takes in what the kernel queued.
  void DrainLocked() {
    if (watch_fd < 0) return;
    alignas(struct inotify_event) char buf[4096];
    while (true) {
      const ssize_t n = ::read(watch_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        // Events were lost: any folder may have changed.
        if (e->mask & IN_Q_OVERFLOW) ++lost;
        if (e->wd < 0) continue;
        // The end of a watch let go of here: nothing to count any more.
        if ((e->mask & IN_IGNORED) && let_go.erase(e->wd)) continue;
        ++events[e->wd];
      }
    }
  }
  // A count that moves on with every event of the watch `wd` (and every
  // loss of events).
  uint64_t Seen(int wd) const {
    auto it = events.find(wd);
    return (it == events.end() ? 0 : it->second) + lost;
  }
  // Whether a reply still shows its folder.
  bool Holds(const Kept& k) const { return k.settled || (k.wd >= 0 && Seen(k.wd) == k.seen); }
  // A watch of the open folder `fd`; -1 where none can be had.
  int WatchLocked(int fd) {
    if (watch_fd < 0 && !watch_failed) {
      watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      watch_failed = watch_fd < 0;
    }
    if (watch_fd < 0) return -1;
    // Entries made, removed or renamed, and the folder itself going.
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return ::inotify_add_watch(watch_fd, ("/proc/self/fd/" + std::to_string(fd)).c_str(), kMask);
  }
  // Ends the watch `wd` when no kept reply has it.
  void UnwatchLocked(int wd) {
    if (wd < 0 || watch_fd < 0) return;
    for (const auto& k : recent) {
      if (k.wd == wd) return;
    }
    if (::inotify_rm_watch(watch_fd, wd) == 0) let_go.insert(wd);
    events.erase(wd);
  }
  std::mutex mu;
  std::list<Kept> recent;  // the last listed first
  size_t bytes = 0;
  int watch_fd = -1;
  bool watch_failed = false;
  std::map<int, uint64_t> events;  // by watch
  std::set<int> let_go;            // watches ended here whose end is still to come
  uint64_t lost = 0;
};

std::shared_ptr<Browser::KeptListings> NewKeptListings() {
  return std::make_shared<Browser::KeptListings>();
}

core::Result<std::shared_ptr<const std::string>> KeptListReply(const Browser& fb,
                                                               std::string_view dir,
                                                               std::string_view path) {
  Browser::KeptListings& kept = fb.kept_listings();
  std::string key = std::string(dir) + '\0' + std::string(path);
  std::optional<Browser::KeptListings::Kept> was;
  {
    std::lock_guard lock(kept.mu);
    kept.DrainLocked();
    for (auto it = kept.recent.begin(); it != kept.recent.end(); ++it) {
      if (it->key != key) continue;
      // A reply whose folder's stamp does not tell every change yet stands
      // only while the watch saw none.
      if (kept.Holds(*it)) was = *it;
      break;
    }
  }
  const int64_t read_at = core::StampClock();
  // Watched before its entries are read: a change from then on is seen.
  int wd = -1;
  uint64_t seen = 0;
  auto watch = [&](int fd) {
    std::lock_guard lock(kept.mu);
    kept.DrainLocked();
    wd = kept.WatchLocked(fd);
    seen = kept.Seen(wd);
  };
  Browser::Folder folder = TRY(fb.ListFolder(dir, was ? &was->stamp : nullptr, watch));
  if (!folder.read && was && folder.prefix == was->prefix) return was->reply;
  if (!folder.read) folder = TRY(fb.ListFolder(dir, nullptr, watch));
  auto reply = std::make_shared<const std::string>(ReplyOf(folder, path));
  std::lock_guard lock(kept.mu);
  for (auto it = kept.recent.begin(); it != kept.recent.end(); ++it) {
    if (it->key != key) continue;
    kept.bytes -= it->reply->size();
    const int dropped = it->wd;
    kept.recent.erase(it);
    if (dropped != wd) kept.UnwatchLocked(dropped);
    break;
  }
  // Kept where the folder's stamp will tell a later change, on a file
  // system of whole-second times too, or else while its watch sees none
  // (what it saw while the entries were read counts against them).
  kept.DrainLocked();
  const bool settled = core::StampSettled(folder.stamp, read_at, kListingSettleTime);
  Browser::KeptListings::Kept made{std::move(key), folder.prefix,     folder.stamp, reply,
                                   settled,        settled ? -1 : wd, seen};
  if (kept.Holds(made) && reply->size() <= kKeptListingBytes) {
    kept.recent.push_front(std::move(made));
    kept.bytes += reply->size();
    while (kept.recent.size() > kKeptListings || kept.bytes > kKeptListingBytes) {
      kept.bytes -= kept.recent.back().reply->size();
      const int gone = kept.recent.back().wd;
      kept.recent.pop_back();
      kept.UnwatchLocked(gone);
    }
  }
  kept.UnwatchLocked(wd);
  return reply;
}

core::Result<std::string> ListReplyOf(const Browser& fb, std::string_view dir,
                                      std::string_view path) {
  return ReplyOf(TRY(fb.ListFolder(dir)), path);
}

namespace {

std::string ReplyOf(const Browser::Folder& folder, std::string_view path) {
  std::string out;
  size_t size = 32 + path.size();
  for (const auto& e : folder.names.entries) size += 80 + folder.prefix.size() + 2 * e.len;
  out.reserve(size);
  out += "{\"items\":[";
  bool first = true;
  Browser::EachListed(folder, [&](std::string_view item, std::string_view name, bool is_dir) {
    if (!first) out += ',';
    first = false;
    AppendItem(out, item, name, is_dir ? "directory" : "file", 0, "", Blocked(item), false);
  });
  out += "],\"path\":";
  jsonutil::AppendString(out, path);
  out += '}';
  return out;
}

}  // namespace

jsonutil::Json ToJson(const TreeItem& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("kind", v.kind)
      .PutOmitEmpty("size", v.size)
      .PutOmitEmpty("modifiedAt", v.modified_at)
      .PutOmitEmpty("isBlocked", v.is_blocked)
      .PutOmitEmpty("reason", v.reason)
      .PutOmitEmpty("ignored", v.ignored);
}

jsonutil::Json ToJson(const Preview& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("kind", v.kind)
      .PutOmitEmpty("language", v.language)
      .PutOmitEmpty("content", v.content)
      .PutOmitEmpty("size", v.size)
      .PutOmitEmpty("modifiedAt", v.modified_at)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason);
}

jsonutil::Json ToJson(const SearchRequest& v) {
  jsonutil::Object o;
  PutSearchMembers(o, v);
  return std::move(o).Build();
}

jsonutil::Json ToJson(const SearchMatch& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("line", v.line)
      .Put("column", v.column)
      .Put("preview", v.preview)
      .Put("matchText", v.match_text);
}

jsonutil::Json ToJson(const SearchResponse& v) {
  return jsonutil::Object()
      .Put("results", v.results)
      .Put("filesScanned", v.files_scanned)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason);
}

jsonutil::Json ToJson(const ReplaceRequest& v) {
  jsonutil::Object o;
  PutSearchMembers(o, v);
  o.Put("replacement", v.replacement).PutOmitEmpty("preserveCase", v.preserve_case);
  return std::move(o).Build();
}

jsonutil::Json ToJson(const ReplaceResponse& v) {
  return jsonutil::Object()
      .Put("filesChanged", v.files_changed)
      .Put("replacements", v.replacements)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason)
      .PutOmitEmpty("splitLinks", v.split_links);
}

jsonutil::Json ToJson(const ReplaceFilePreview& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("content", v.content)
      .Put("replacements", v.replacements);
}

jsonutil::Json ToJson(const FileMatch& v) {
  return jsonutil::Object().Put("path", v.path).Put("name", v.name);
}

core::Status FromJson(const jsonutil::Json& j, SearchRequest& v) {
  jsonutil::ObjectReader r(j);
  ReadSearchMembers(r, v);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, ReplaceRequest& v) {
  jsonutil::ObjectReader r(j);
  ReadSearchMembers(r, v);
  r("replacement", v.replacement)("preserveCase", v.preserve_case);
  return r.status();
}

}  // namespace files
