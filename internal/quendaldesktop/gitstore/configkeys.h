// Which of git's configuration keys name a program or a file, or choose
// where git connects, whom it trusts and what it sends, as git's own
// documentation of the installed version lists its keys. The guard
// (repoconfig.cc) neutralises those a repository sets; the classification
// of every other documented key says why it is left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitstore {

enum class KeyKind {
  kPlain,        // names no program and no file
  kProgram,      // a program git runs
  kFile,         // a file or folder git reads or writes
  kConnection,   // where git connects, whom it trusts, or what it sends with a request
  kUserOnly,     // git reads it only from the user's own files, never a repository's
  kInclude,      // a configuration file git reads as part of the one naming it
  kWorkTree,     // the work tree: where git writes is refused, not neutralised
  kPerVariable,  // "<section>.<name>.*": each variable is classified on its own
};

// When a repository's value of a guarded key makes git run or touch
// something.
enum class KeyCounts {
  kAnyValue,
  kNonEmpty,    // an empty value names nothing
  kBang,        // only a value starting with "!" runs a shell command
  kNotBool,     // a boolean only switches git's default on or off
  kTruthy,      // set and true-ish (core.fsmonitor)
  kTrueOrBare,  // a bare key or a true value (http.saveCookies)
  kFalse,       // set to a false value (http.sslVerify)
};

// A guarded key: a repository's value of it gives way to the user's own, or
// to `neutral`.
struct GuardedKey {
  // As git's documentation spells it, placeholders written "<>": "core.pager",
  // "diff.<>.command", "pager.<>", "alias.*".
  std::string_view pattern;
  KeyKind kind;
  KeyCounts counts;
  std::string_view neutral;
  bool list = false;  // a list an empty value resets (credential helpers, extra headers)
};

// Every guarded key.
const std::vector<GuardedKey>& guardedKeys();

// The guarded key a configuration key (section and variable lower-cased,
// the name between as written) falls under; nullptr for any other.
const GuardedKey* matchGuardedKey(std::string_view key);

// Whether git takes the value as a boolean (true, yes, on, false, no, off,
// an integer, or empty).
bool isGitBool(std::string_view value);

// The kind of a key as `git help --config` prints it ("core.pager",
// "diff.<driver>.command", "alias.*"); nullopt for a key this list has not
// classified.
std::optional<KeyKind> classifyDocumentedKey(std::string_view documented);

}  // namespace gitstore
