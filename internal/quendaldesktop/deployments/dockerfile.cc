/*
 * Reads Dockerfile text line by line without running anything: one pass judges whether it is a
 * Dockerfile, another gathers the mounts of its RUN steps, and a plain text search sorts the
 * output of a failed build by cause. Both passes take the escape character from the top of the
 * text first. From line to line they then carry whether an instruction is still continued and a
 * queue of open heredocs. The heredoc test has to come before blank lines and comments are
 * skipped, because a body line can look like either.
 */
#include "internal/quendaldesktop/deployments/dockerfile.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <vector>

#include "internal/shared/core/strings.h"
#include "internal/shared/reutil/reutil.h"

namespace quendaldesktop::deployments {
namespace {

// The names are upper case and the lookup is exact, so a caller upper-cases the word first. The
// set is built once, on first use, and is left allocated until the program ends.
const std::set<std::string, std::less<>>& instructions() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "ADD",    "ARG",   "CMD",         "COPY",  "ENTRYPOINT", "ENV",
      "EXPOSE", "FROM",  "HEALTHCHECK", "LABEL", "MAINTAINER", "ONBUILD",
      "RUN",    "SHELL", "STOPSIGNAL",  "USER",  "VOLUME",     "WORKDIR"};
  return *set;
}

// `number` counts from 1, so callers pass their index plus one. At most 80 bytes of the line go
// into the message, quoted.
std::string shownLine(size_t number, std::string_view line) {
  return fmt::format("line {} {}", number, core::GoQuote(core::CutBytesClean(line, 80)));
}

// FROM [--flag=...] image [AS name], and nothing else: prose that happens to
// start with "From" does not pass.
bool validFrom(std::string_view args) {
  // "$", "{" and "}" let a variable such as ${BASE} stand for the image, and "@" lets a digest
  // through.
  static const RE2 image(R"([A-Za-z0-9_.:/@${}-]+)");
  static const RE2 stage(R"([A-Za-z][A-Za-z0-9_.-]*)");
  auto fields = core::Fields(args);
  size_t i = 0;
  while (i < fields.size() && fields[i].starts_with("--")) ++i;
  // Also reached when the flags use up every field or there are no arguments at all: a FROM
  // without an image fails.
  if (i >= fields.size() || !RE2::FullMatch(fields[i], image)) return false;
  ++i;
  if (i == fields.size()) return true;
  // Exactly two fields must be left after the image. "node:20 AS build" has 3 fields and i is 1
  // here, so 1 + 2 == 3 passes; a fourth word fails.
  return i + 2 == fields.size() && core::EqualFoldASCII(fields[i], "AS") &&
         RE2::FullMatch(fields[i + 1], stage);
}

// One name, alone or with "=" and whatever follows. "VERSION" and "VERSION=1 2" pass, while
// "VERSION 1" fails because a space cannot follow the bare name.
bool validArg(std::string_view args) {
  static const RE2 arg(R"([A-Za-z_][A-Za-z0-9_]*(=.*)?)");
  return RE2::FullMatch(core::TrimSpace(args), arg);
}

// The heredoc terminators an instruction line opens ("<<EOF", "<<-'END'").
void openHeredocs(std::string_view line, std::vector<std::pair<std::string, bool>>& pending) {
  // RE2 has no back-references, so the opening and closing quotes are captured apart and compared
  // below. A marker quoted on one side only opens nothing.
  static const RE2 marker(R"(<<(-?)(["']?)([A-Za-z_][A-Za-z0-9_]*)(["']?))");
  // Matches are queued from left to right, the order in which their bodies follow: for "<<A <<B"
  // the body of A comes first.
  reutil::FindAllMatches(marker, line, [&](size_t a, size_t b) {
    std::string_view m = line.substr(a, b - a);
    std::string dash, open, word, close;
    if (RE2::FullMatch(m, marker, &dash, &open, &word, &close) && open == close) {
      pending.emplace_back(word, !dash.empty());
    }
    return true;
  });
}

// The escape character, '\\' unless a parser directive at the top says '`'.
char escapeOf(const std::vector<std::string>& lines) {
  // Directives count only in an unbroken run at the top. "# syntax=x" followed by "# escape=`"
  // yields the backtick, but a blank line or an ordinary comment in between ends the search and
  // leaves the backslash.
  char escape = '\\';
  static const RE2 directive(R"(#\s*([A-Za-z]+)\s*=\s*(\S+)\s*)");
  for (const auto& raw : lines) {
    std::string key, value;
    if (!RE2::FullMatch(core::TrimSpace(raw), directive, &key, &value)) break;
    if (core::EqualFoldASCII(key, "escape") && (value == "`" || value == "\\")) escape = value[0];
  }
  return escape;
}

// Whether `line` belongs to the body of the first pending heredoc (its
// terminator closes it).
bool inHeredoc(std::string_view line, std::vector<std::pair<std::string, bool>>& pending) {
  // The terminator line itself also returns true, so callers skip it together with the body; the
  // next line is then tested against the next pending heredoc, if there is one.
  if (pending.empty()) return false;
  std::string_view end = line;
  // "<<-" strips tabs, not spaces: a terminator indented with spaces does not close the heredoc.
  if (pending.front().second) end = core::TrimLeftChars(end, "\t");
  if (end == pending.front().first) pending.erase(pending.begin());
  return true;
}

}  // namespace

core::Status CheckDockerfile(std::string_view text) {
  auto lines = core::Split(text, "\n");
  const char escape = escapeOf(lines);

  // True while the last instruction line ended in the escape character, so that the next line with
  // content carries on its arguments.
  bool continued = false;
  bool seen_from = false;
  std::vector<std::pair<std::string, bool>> heredocs;  // terminator, leading tabs stripped
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (inHeredoc(line, heredocs)) continue;
    std::string_view trimmed = core::TrimSpace(line);
    // Leaves `continued` as it was: a blank line or a comment between two parts of an instruction
    // does not end it.
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // A continuation may begin with any word, so it is not looked up among the instructions.
    if (continued) {
      continued = trimmed.back() == escape;
      if (!continued) openHeredocs(trimmed, heredocs);
      continue;
    }
    // Without a space or tab `cut` is npos: the whole line is the word and the arguments are
    // empty.
    size_t cut = trimmed.find_first_of(" \t");
    std::string word = core::ToUpperASCII(trimmed.substr(0, cut));
    std::string_view args =
        cut == std::string_view::npos ? std::string_view() : core::TrimSpace(trimmed.substr(cut));
    if (!instructions().contains(word)) {
      return core::Fail(shownLine(i + 1, trimmed) + " is not a Dockerfile instruction");
    }
    // Tested on the trimmed line, so spaces after the escape character do not hide it.
    continued = trimmed.back() == escape;
    // Before the first FROM an ARG is the one other instruction allowed. Once a FROM was seen, the
    // arguments of an ARG are no longer checked.
    if (!seen_from) {
      if (word == "ARG") {
        if (!continued && !validArg(args)) {
          return core::Fail(shownLine(i + 1, trimmed) + " is not a valid ARG");
        }
      } else if (word != "FROM") {
        return core::Fail("the first instruction is " + word + ", not FROM");
      }
    }
    if (word == "FROM") {
      // Every FROM is checked, those of later stages too, unless its arguments run on to the next
      // line and cannot be judged from this one.
      if (!continued && !validFrom(args)) {
        return core::Fail(shownLine(i + 1, trimmed) + " is not a valid FROM");
      }
      seen_from = true;
    }
    if (!continued) openHeredocs(trimmed, heredocs);
  }
  // Reached by empty text and by text that holds nothing but comments and ARG lines.
  if (!seen_from) return core::Fail("no FROM instruction");
  // An unclosed heredoc has taken every line after it as its body, so none of those lines was
  // checked.
  if (!heredocs.empty()) return core::Fail("heredoc " + heredocs.front().first + " is not closed");
  return {};
}

std::string BuildFailureOutsideDockerfile(std::string_view output) {
  struct Kind {
    std::string_view why;
    std::vector<std::string_view> marks;  // lower case
  };
  // The order of the kinds decides when several match. "failed to authorize: dial tcp: i/o
  // timeout" holds marks of the first and the last kind and is reported as "pulling a base image".
  static const auto* kinds = new std::vector<Kind>{
      {"pulling a base image",
       {"pull access denied", "manifest unknown", "error pulling image",
        "failed to resolve source "
        "metadata",
        "requested access to the resource is denied", "pinging container registry",
        "initializing source docker://", "toomanyrequests", "failed to authorize",
        "unauthorized: authentication required"}},
      {"container engine",
       {"cannot connect to the docker daemon", "is the docker daemon running",
        "cannot connect to podman", "error during connect",
        "permission denied while trying to connect", "no space left on device", "oci runtime",
        "crun:", "runc:", "setrlimit", "cgroup", "failed to create shim",
        "error creating overlay mount", "database is locked", "potentially insufficient uids"}},
      {"network",
       {"dial tcp",
        "i/o timeout",
        "connection refused",
        "connection reset",
        "no such host",
        "temporary failure in name resolution",
        "temporary failure resolving",
        "network is unreachable",
        "no route to host",
        "tls handshake timeout",
        "could not resolve host",
        "eai_again",
        "etimedout",
        "econnreset",
        "econnrefused",
        "enotfound",
        "enetunreach",
        "getaddrinfo",
        "failed to establish a new connection",
        "proxyconnect"}},
  };
  // The marks are compared as they stand, so a new one must be in lower case or it will never
  // match.
  const std::string lower = core::ToLowerASCII(output);
  for (const auto& k : *kinds) {
    for (std::string_view mark : k.marks) {
      if (lower.find(mark) != std::string::npos) return std::string(k.why);
    }
  }
  return "";
}

std::vector<std::string> DockerfileMounts(std::string_view text) {
  auto lines = core::Split(text, "\n");
  const char escape = escapeOf(lines);
  // Whole instructions, continuations joined; heredoc bodies and comments
  // are no instructions.
  std::vector<std::string> instructions;
  // Gathers one instruction over its lines and is emptied when a line without a trailing escape
  // character ends it.
  std::string current;
  bool continued = false;
  std::vector<std::pair<std::string, bool>> heredocs;
  for (const auto& raw : lines) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (inHeredoc(line, heredocs)) continue;
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    const bool more = trimmed.back() == escape;
    if (more) trimmed.remove_suffix(1);
    current += std::string(trimmed) + " ";
    continued = more;
    if (!continued) {
      openHeredocs(trimmed, heredocs);
      instructions.push_back(std::move(current));
      current.clear();
    }
  }
  // Text that ends in the middle of a continuation still has its last instruction examined.
  if (!current.empty()) instructions.push_back(std::move(current));

  std::vector<std::string> out;
  for (const auto& instruction : instructions) {
    auto fields = core::Fields(instruction);
    size_t i = 0;
    // A trigger that a later build runs is judged as the RUN it is.
    if (i < fields.size() && core::EqualFoldASCII(fields[i], "ONBUILD")) ++i;
    if (i >= fields.size() || !core::EqualFoldASCII(fields[i], "RUN")) continue;
    // Flags stand directly after RUN. The first word without "--" begins the command, so a
    // "--mount" further on belongs to that command and is not taken.
    for (++i; i < fields.size() && fields[i].starts_with("--"); ++i) {
      std::string_view flag = fields[i];
      std::string_view name = flag.substr(0, flag.find('='));
      if (!core::EqualFoldASCII(name, "--mount")) continue;
      std::string value;
      if (flag.find('=') != std::string_view::npos) {
        // Cuts at the first "=" alone: "--mount=type=cache,target=/x" gives
        // "type=cache,target=/x".
        value = std::string(flag.substr(flag.find('=') + 1));
      } else if (i + 1 < fields.size()) {
        // The form with a space, "--mount type=cache": the value is the next field, and stepping
        // `i` keeps the loop from reading it again as a flag.
        value = fields[++i];
      }
      // The type decides whether a source is mounted; bind is the default.
      // A mount whose text a variable may change counts as one.
      std::string type = "bind";
      for (const auto& option : core::Split(value, ",")) {
        std::string_view o = core::TrimSpace(option);
        if (size_t eq = o.find('=');
            eq != std::string_view::npos &&
            core::EqualFoldASCII(core::TrimSpace(o.substr(0, eq)), "type")) {
          type = core::ToLowerASCII(core::TrimSpace(o.substr(eq + 1)));
        }
      }
      // Names the types that are left out rather than those that are kept, so an unknown type is
      // listed as if it had a source. "type=tmpfs,target=/tmp" is dropped,
      // "type=tmpfs,target=$DIR" is kept.
      const bool no_source = type == "tmpfs" || type == "secret" || type == "ssh";
      if (no_source && value.find('$') == std::string::npos) continue;
      // Duplicates are found by their exact text; the same options in another order count as
      // another mount.
      if (std::ranges::find(out, value) == out.end()) out.push_back(value);
    }
  }
  return out;
}

}  // namespace quendaldesktop::deployments
