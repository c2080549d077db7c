#include "internal/quendaldesktop/deployments/build_context.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <re2/re2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/jsonutil/origin.h"

namespace quendaldesktop::deployments {
namespace {

// The record of the copies made in a build folder, by name.
constexpr std::string_view kRecord = "contexts.json";
constexpr std::string_view kPrefix = "context-";
// Deeper trees than this are not copied (each level holds two descriptors).
constexpr int kMaxDepth = 256;

// What the link `name` of `dir` holds, as written.
std::optional<std::string> linkText(int dir, const std::string& name, off_t size_hint) {
  std::string buf(static_cast<size_t>(std::max<off_t>(size_hint, 64)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// The user's ignore rules, compiled once, judged as the builders judge them
// (the rules of .dockerignore, which podman's .containerignore shares).
class Rules {
 public:
  static core::Result<Rules> Parse(std::string_view text) {
    Rules out;
    for (const auto& raw : core::Split(text, "\n")) {
      std::string_view line = raw;
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      if (line.starts_with("#")) continue;
      line = core::TrimSpace(line);
      if (line.empty()) continue;
      const bool exception = line.starts_with("!");
      if (exception) line = core::TrimSpace(line.substr(1));
      if (line.empty()) continue;
      std::string pattern = core::CleanPath(line);
      if (pattern.size() > 1 && pattern.starts_with("/")) pattern.erase(0, 1);
      auto re = std::make_shared<RE2>(Regex(pattern), RE2::Quiet);
      if (!re->ok()) {
        return core::Fail("the ignore rule " + core::GoQuote(raw) +
                          " cannot be read: " + re->error());
      }
      out.exceptions_ = out.exceptions_ || exception;
      std::vector<Segment> segments;
      if (exception) {
        for (const auto& part : core::Split(pattern, "/")) {
          Segment seg;
          // "**" (alone or within a level) may span any number of levels.
          seg.any_levels = part.find("**") != std::string::npos;
          if (!seg.any_levels) {
            seg.re = std::make_shared<RE2>(Regex(part), RE2::Quiet);
            if (!seg.re->ok()) seg.any_levels = true;  // judged as broadly as can be
          }
          segments.push_back(std::move(seg));
        }
      }
      out.rules_.push_back({std::move(re), exception, std::move(segments)});
    }
    return out;
  }

  bool HasExceptions() const { return exceptions_; }

  // Whether an exception could bring back the folder `rel` or something
  // below it: only then is a folder the rules leave out walked, as the
  // builders walk it (a rule "!keep.txt" never reaches into node_modules).
  bool MayBringBackBelow(std::string_view rel) const {
    if (!exceptions_) return false;
    const std::vector<std::string> levels = core::Split(rel, "/");
    for (const auto& r : rules_) {
      if (r.exception && mayMatchUnder(r.segments, 0, levels, 0)) return true;
    }
    return false;
  }

  // The last rule that matches the path or a folder above it decides.
  bool Excluded(std::string_view rel) const {
    bool excluded = false;
    for (const auto& r : rules_) {
      // An exception can only bring back what is left out, and a rule that
      // leaves out only what is not yet.
      if (r.exception != excluded) continue;
      bool match = RE2::FullMatch(rel, *r.re);
      for (size_t slash = rel.find('/'); !match && slash != std::string_view::npos;
           slash = rel.find('/', slash + 1)) {
        match = RE2::FullMatch(rel.substr(0, slash), *r.re);
      }
      if (match) excluded = !r.exception;
    }
    return excluded;
  }

 private:
  struct Segment {
    std::shared_ptr<RE2> re;  // one level
    bool any_levels = false;  // "**": any number of levels, none included
  };
  struct Rule {
    std::shared_ptr<RE2> re;
    bool exception = false;
    std::vector<Segment> segments;  // of an exception, level by level
  };

  // Whether the pattern from segment `i` on can match a path whose levels
  // from `j` on begin with `levels`' (and may go deeper), or matches a
  // folder above it (which covers what it holds).
  static bool mayMatchUnder(const std::vector<Segment>& segs, size_t i,
                            const std::vector<std::string>& levels, size_t j) {
    if (j == levels.size() || i == segs.size()) return true;
    if (segs[i].any_levels) {
      return mayMatchUnder(segs, i + 1, levels, j) || mayMatchUnder(segs, i, levels, j + 1);
    }
    return RE2::FullMatch(levels[j], *segs[i].re) && mayMatchUnder(segs, i + 1, levels, j + 1);
  }

  // The rule as a regular expression: "*" any run within one level, "?" one
  // character of it, "**" any levels (none included), "[...]" a class, "\"
  // takes the next character as it is.
  static std::string Regex(std::string_view p) {
    std::string re;
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
      const char c = p[i];
      if (in_class) {
        if (c == ']') in_class = false;
        if (c == '\\' && i + 1 < p.size()) {
          re += RE2::QuoteMeta(std::string(1, p[++i]));
        } else {
          re += c;
        }
      } else if (c == '*') {
        if (i + 1 < p.size() && p[i + 1] == '*') {
          ++i;
          if (i + 1 < p.size() && p[i + 1] == '/') ++i;
          re += i + 1 == p.size() ? ".*" : "(?:.*/)?";
        } else {
          re += "[^/]*";
        }
      } else if (c == '?') {
        re += "[^/]";
      } else if (c == '[') {
        in_class = true;
        re += c;
      } else if (c == '\\') {
        if (i + 1 < p.size()) re += RE2::QuoteMeta(std::string(1, p[++i]));
      } else {
        re += RE2::QuoteMeta(std::string(1, c));
      }
    }
    return re;
  }

  std::vector<Rule> rules_;
  bool exceptions_ = false;
};

struct Copier {
  const core::ContextPtr& ctx;
  const Rules& rules;
  const safepath::FolderReader& source;
  bool clone = true;  // the file system took a clone so far
  // Every link copied: its path from the top, and what it holds.
  std::vector<std::pair<std::string, std::string>> links;
  // What the reader left out, each named once.
  std::vector<std::string> left_out;

  core::Status data(int in, int out, const std::string& shown) {
    // A clone shares nothing the copy's writes could reach: they make new
    // blocks, as every other copy does.
    if (clone) {
      if (::ioctl(out, FICLONE, in) == 0) return {};
      clone = false;
    }
    return core::CopyData(in, out, shown);
  }

  // What the reader refuses is named; anything else (unreadable, gone
  // meanwhile) is left out as the builders leave it out.
  void refused(const core::Error& err) {
    if (err.Is(safepath::kErrLeftOut)) left_out.push_back(err.message());
  }

  core::Status file(int src, int dst, const std::string& rel, const std::string& name,
                    const std::string& shown) {
    struct stat st;
    auto in = source.OpenFileAt(src, rel, name, &st);
    if (!in) {
      refused(in.error());
      return {};
    }
    core::Fd out(
        ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return core::Fail(core::ErrnoError("create", shown, errno));
    TRY(data(in->get(), out.get(), shown));
    ::fchmod(out.get(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    return {};
  }

  // Copies what `src` holds that the rules keep; `kept` says whether
  // anything was copied (a folder the rules leave out is walked only when
  // an exception may bring back something below it, and stays only when it
  // holds some).
  core::Status tree(int src, int dst, const std::string& rel, const std::string& shown, int depth,
                    bool& kept) {
    if (depth > kMaxDepth) return core::Fail("build context: folders nested too deep at " + rel);
    for (const std::string& name : core::EntryNames(src)) {
      if (auto err = ctx->Err()) return core::Fail(*err);
      const std::string child = rel.empty() ? name : rel + "/" + name;
      const std::string to = core::JoinPath(shown, child);
      struct stat st;
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The program's folder never, at any level (and is no news).
      if (S_ISDIR(st.st_mode) && name == kOwnFolder) continue;
      const bool excluded = rules.Excluded(child);
      if (S_ISDIR(st.st_mode)) {
        if (excluded && !rules.MayBringBackBelow(child)) continue;
        auto in = source.OpenDirAt(src, rel, name);
        if (!in) {
          // Unreadable: skipped, as tree walks do; a git folder is named.
          if (!excluded) refused(in.error());
          continue;
        }
        if (::mkdirat(dst, name.c_str(), 0700) != 0) {
          return core::Fail(core::ErrnoError("mkdir", to, errno));
        }
        core::Fd out(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) return core::Fail(core::ErrnoError("open", to, errno));
        bool inner = false;
        TRY(tree(in->get(), out.get(), child, shown, depth + 1, inner));
        if (excluded && !inner) {
          out = core::Fd();
          ::unlinkat(dst, name.c_str(), AT_REMOVEDIR);
          continue;
        }
        ::fchmod(out.get(), (st.st_mode & 07777) | S_IRWXU);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
        kept = true;
        continue;
      }
      if (excluded) continue;
      if (S_ISREG(st.st_mode)) {
        TRY(file(src, dst, rel, name, to));
        kept = true;
      } else if (S_ISLNK(st.st_mode)) {
        // A link is copied as it is, never followed, when the reader would
        // hand on what it leads to; once the copy is whole, those that lead
        // out of it go (dropEscapingLinks).
        auto target = linkText(src, name, st.st_size);
        if (!target) continue;
        if (auto judged = source.CheckLink(child);
            !judged && judged.error().Is(safepath::kErrLeftOut)) {
          refused(judged.error());
          continue;
        }
        if (::symlinkat(target->c_str(), dst, name.c_str()) != 0) {
          return core::Fail(core::ErrnoError("symlink", to, errno));
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        links.emplace_back(child, *target);
        kept = true;
      } else {
        // Sockets, pipes and devices are no part of a build context.
        left_out.push_back(safepath::NotAFile(st.st_mode, child));
      }
    }
    return {};
  }
};

// The link `rel` of the copy `top` (what it names, through every link on
// the way) resolves outside the copy, or may once a missing part appears.
bool leadsOutside(int top, const std::string& rel, const std::string& target) {
  // Judged by its text first: an absolute target, or one that climbs above
  // the copy's top from where the link lies, leads out whatever exists.
  if (target.starts_with("/")) return true;
  const std::string dir = core::DirName(rel);
  const std::string joined = core::CleanPath((dir == "." ? "" : dir + "/") + target);
  if (joined == ".." || joined.starts_with("../")) return true;
  // Then as the kernel resolves it, links on the way included, never
  // above the top.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  // ENOENT: it ends at a missing part, within the copy as far as it went;
  // ELOOP: a loop, which resolves nowhere. Anything else (EXDEV: it left
  // the copy; ENOSYS: no way to tell) counts as out.
  return errno != ENOENT && errno != ELOOP && errno != ENOTDIR;
}

jsonutil::Origins readRecord(int dir) {
  jsonutil::Origins made;
  if (auto text = core::ReadFileBelowAt(dir, kRecord, kRecord)) {
    if (auto doc = jsonutil::Parse(*text)) (void)jsonutil::Decode(*doc, made);
  }
  return made;
}

core::Status writeRecord(int dir, const jsonutil::Origins& made) {
  return core::WriteFileAt(dir, kRecord, jsonutil::MarshalFile(jsonutil::Encode(made)), 0600,
                           nullptr, kRecord);
}

// Removes the folder `name` of `dir` while it is the one recorded as made,
// then forgets it.
void removeMade(int dir, const std::string& name, const core::FileOrigin& origin) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    auto now = core::OriginOf(fd.get());
    if (now && *now == origin) {
      if (auto st = core::RemoveAt(dir, name); !st) {
        core::Logf("deployments: the build context {} was not removed: {}", name,
                   st.error().message());
        return;
      }
    } else {
      core::Logf("deployments: {} is no longer the build context made, so it stays", name);
    }
  }
  jsonutil::Origins made = readRecord(dir);
  made.erase(name);
  (void)writeRecord(dir, made);
}

}  // namespace

core::Result<bool> IgnoredByRules(std::string_view ignore_rules, std::string_view rel) {
  Rules rules = TRY(Rules::Parse(ignore_rules));
  return rules.Excluded(rel);
}

core::Result<bool> WalkedForExceptions(std::string_view ignore_rules, std::string_view rel) {
  Rules rules = TRY(Rules::Parse(ignore_rules));
  return rules.MayBringBackBelow(rel);
}

core::Result<BuildContext> BuildContext::Make(const core::ContextPtr& ctx, int dir,
                                              const std::string& shown, const std::string& source,
                                              std::string_view ignore_rules) {
  safepath::FolderReader reader = TRY(safepath::FolderReader::Open(source, ""));
  return Make(ctx, dir, shown, reader, ignore_rules);
}

core::Result<BuildContext> BuildContext::Make(const core::ContextPtr& ctx, int dir,
                                              const std::string& shown,
                                              const safepath::FolderReader& source,
                                              std::string_view ignore_rules) {
  core::Fd src(::fcntl(source.fd(), F_DUPFD_CLOEXEC, 0));
  if (!src) return core::Fail(core::ErrnoError("open", source.path(), errno));
  core::Fd own(::dup(dir));
  if (!own) return core::Fail(core::ErrnoError("dup", shown, errno));
  const std::string name = TRY(core::MakeFreshDirAt(dir, kPrefix, 0700, shown));
  const std::string path = core::JoinPath(shown, name);
  core::Fd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto origin = made ? core::OriginOf(made.get()) : std::nullopt;
  if (!origin) {
    const int err = errno;
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return core::Fail(core::ErrnoError("open", path, err));
  }
  // Recorded before the first file: a crash midway leaves a copy that the
  // next start knows as made.
  jsonutil::Origins record = readRecord(dir);
  record[name] = *origin;
  if (auto st = writeRecord(dir, record); !st) {
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return std::unexpected(st.error());
  }
  BuildContext out(std::move(own), name, path, std::move(made));
  const Rules rules = TRY_WRAP(Rules::Parse(ignore_rules), "build context");
  Copier copier{ctx, rules, source};
  bool kept = false;
  TRY_WRAP(copier.tree(src.get(), out.made_.get(), "", path, 0, kept), "build context");
  // The builder gets no link that leads out of the copy (a RUN's bind
  // mount follows one): each is judged in the whole copy, before any goes.
  std::vector<std::pair<std::string, std::string>> out_links;
  for (const auto& [rel, target] : copier.links) {
    if (leadsOutside(out.made_.get(), rel, target)) out_links.emplace_back(rel, target);
  }
  for (const auto& [rel, target] : out_links) {
    // The folders on the way are the copy's own, opened without a link.
    core::Fd parent(::dup(out.made_.get()));
    const std::string dir = core::DirName(rel);
    for (const auto& level : dir == "." ? std::vector<std::string>{} : core::Split(dir, "/")) {
      parent = core::Fd(
          ::openat(parent.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!parent) break;
    }
    if (!parent || ::unlinkat(parent.get(), core::BaseName(rel).c_str(), 0) != 0) {
      return core::Fail(core::ErrnoError("remove", core::JoinPath(path, rel), errno));
    }
    out.dropped_.push_back(rel + " -> " + target);
  }
  out.left_out_ = std::move(copier.left_out);
  return out;
}

BuildContext::BuildContext(core::Fd dir, std::string name, std::string path, core::Fd made)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(std::move(path)),
      made_(std::move(made)) {}

BuildContext::BuildContext(BuildContext&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, "")),
      path_(std::exchange(o.path_, "")),
      made_(std::move(o.made_)),
      dropped_(std::move(o.dropped_)),
      left_out_(std::move(o.left_out_)) {}

BuildContext::~BuildContext() {
  if (!dir_ || !made_ || name_.empty()) return;
  if (auto origin = core::OriginOf(made_.get())) removeMade(dir_.get(), name_, *origin);
}

void RemoveLeftoverContexts(int dir) {
  for (const auto& [name, origin] : readRecord(dir)) {
    // Only a name of the form made: the record is ours, but a name from it
    // is still no path.
    if (!name.starts_with(kPrefix) || name.find('/') != std::string::npos) continue;
    removeMade(dir, name, origin);
  }
}

}  // namespace quendaldesktop::deployments
