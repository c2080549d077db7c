// The workspace's own environment variables, kept under <ws>/.quendal: plain
// ones in env.json (may be committed), those with secret-looking names in
// env.local.json (owner-only, kept out of git). The enabled ones reach every
// command the system runs for the workspace (Effective is the one source of
// them), but a file there is the folder's code until the user trusts the
// folder: it applies only in a folder trusted with its repository
// configuration, or while it holds exactly what the program last wrote to it
// on this machine. Secret values are masked in that command's output and in
// every view shown to the user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/localenv/view.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace localenv {

inline constexpr std::string_view kMask = secrets::kMask;
inline constexpr std::string_view kPlainFile = "env.json";
inline constexpr std::string_view kSecretFile = "env.local.json";
inline constexpr mode_t kPlainMode = 0644;
inline constexpr mode_t kSecretMode = 0600;

// The longest NAME=value a process can be given: Linux takes at most
// 128 KiB for one, its terminating zero included (MAX_ARG_STRLEN); a longer
// variable makes every command fail with "argument list too long".
inline constexpr size_t kMaxVarBytes = 128 * 1024 - 1;

struct Var {
  std::string key;
  std::string value;  // kept exactly as given
  bool secret = false;
  bool enabled = false;
  bool operator==(const Var&) const = default;
};

jsonutil::Json ToJson(const Var& v);
core::Status FromJson(const jsonutil::Json& j, Var& v);
jsonutil::Json ToJson(const View& v);

// The name holds a secret: secrets::IsSecretName, the one rule of every
// masker.
bool IsSecretKey(std::string_view name);
// The trimmed name is a letter or "_" followed by letters, digits and "_".
bool ValidKey(std::string_view name);
// Refuses a variable whose NAME=value is longer than kMaxVarBytes, with a
// sentence that names it and the limit.
core::Status CheckVarSize(std::string_view key, std::string_view value);
// Names that change how every command of the workspace runs, whatever it
// is: the program search path, the loader's (LD_*), the shell's start-up
// and prompt hooks, the options and module paths of interpreters, and
// git's (GIT_*).
bool ChangesEveryCommand(std::string_view name);
// A write that would make variables which change every command apply
// waits for the user's word (a template's, or the folder's own that do not
// apply yet); the error names them.
inline const core::ErrorKind kErrConfirmVars{"confirm variables that change every command"};
// "A", "A and B", "A, B and C".
std::string JoinNames(const std::vector<std::string>& names);
// Parses .env text; lines it cannot use are skipped.
std::vector<Var> ParseEnvText(std::string_view text);
// The masked form of one variable.
View MaskedView(const Var& v);

// Whether a variable file of the folder is the user's word. What the program
// wrote is recorded outside the folder (the application's app.json), so a
// file that came with the folder, or was changed outside the program, can
// never pass for it.
struct Provenance {
  // The user trusted the folder with its repository configuration: every
  // file applies.
  bool trusted = false;
  // The SHA-256 (hex) of what the program last wrote to the file `name`
  // ("" when it wrote none), and the record of a write. Without them the
  // store keeps the record itself, for as long as it lives.
  std::function<std::string(std::string_view name)> written;
  std::function<core::Status(std::string_view name, std::string_view sha256)> record;
};

class Store {
 public:
  // `dir` is the workspace's .quendal folder; with the workspace given,
  // reads and writes reach it from there without a link.
  explicit Store(std::string dir, std::string workspace = "", Provenance provenance = {})
      : dir_(std::move(dir)),
        workspace_(std::move(workspace)),
        provenance_(std::move(provenance)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }
  // The folder as writes reach it (core::PathBelow).
  core::PathBelow below() const { return core::SplitBelow(workspace_, dir_); }

  // Every variable of both files, enabled or not, in the loaded order
  // (sorted by name; a name in both files lists the plain entry first).
  core::Result<std::vector<View>> List(const core::ContextPtr& ctx);
  // Replaces the whole set. A secret sent back with a blank value keeps its
  // stored value. Fails on an invalid or repeated name before writing, and
  // unless `confirmed` with kErrConfirmVars where the set would make apply
  // variables of the folder's own that change every command (Unconfirmed;
  // `asked`, when given, receives their names).
  core::Status Save(const core::ContextPtr& ctx, const std::vector<Var>& vars,
                    bool confirmed = false, std::vector<std::string>* asked = nullptr);
  // Enabled variables with real values of the files that apply (see
  // Provenance); of a repeated name the later wins.
  core::Result<std::map<std::string, std::string>> Effective(const core::ContextPtr& ctx);
  // KEY=VALUE for each entry of Effective, in byte order.
  core::Result<std::vector<std::string>> EffectivePairs(const core::ContextPtr& ctx);
  // Values of the enabled secret variables that are not blank, of both
  // files whether they apply or not: each is masked wherever it shows.
  core::Result<std::vector<std::string>> SecretValues(const core::ContextPtr& ctx);
  // Effective with every enabled secret shown as the mask.
  core::Result<std::map<std::string, std::string>> EffectiveView(const core::ContextPtr& ctx);

  // The store's operations for callers that need several under one hold of
  // the lock (the env templates).
  class Locked {
   public:
    // Both files, whether they apply or not.
    core::Result<std::vector<Var>> Load();
    // The files that apply.
    core::Result<std::vector<Var>> Applied();
    // The variables of files that do not apply (the folder's own, waiting
    // for the user's trust).
    core::Result<std::vector<Var>> Unapplied();
    core::Result<std::vector<Var>> ReadFile(std::string_view name, bool secret);
    core::Status WriteFile(std::string_view name, const std::vector<Var>& vars, mode_t mode);
    // Makes sure .quendal/.gitignore holds the line (env.local.json by
    // default).
    core::Status EnsureGitignore(std::string_view line = kSecretFile);
    // The names of `vars` that change every command (ChangesEveryCommand)
    // which writing them would make apply while they do not now: enabled,
    // with a value a file that does not apply holds (the folder's own, of a
    // folder the user has not trusted, or changed outside the program), and
    // not that value in the files that apply. Sorted. What the user added
    // themselves, and anything in a trusted folder, is never among them.
    core::Result<std::vector<std::string>> Unconfirmed(const std::vector<Var>& vars);
    // Every write of the variables: refuses a variable that is too long
    // (CheckVarSize) and, unless `confirmed`, one Unconfirmed names
    // (kErrConfirmVars; `asked`, when given, receives the names) before
    // anything is written, then writes both files and the .gitignore line.
    core::Status WriteVars(const std::vector<Var>& plain, const std::vector<Var>& secret,
                           bool confirmed = false, std::vector<std::string>* asked = nullptr);
    core::Status Save(const std::vector<Var>& vars, bool confirmed = false,
                      std::vector<std::string>* asked = nullptr);

   private:
    friend class Store;
    explicit Locked(Store& s) : store_(s), lock_(s.mu_) {}
    // Both files, each with whether it applies.
    core::Result<std::vector<Var>> loadWhere(bool applied);
    Store& store_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked Lock() { return Locked(*this); }

 private:
  // Whether the file `name`, holding `text`, applies.
  bool applies(std::string_view name, std::string_view text);
  core::Status recordWritten(std::string_view name, std::string_view text);

  std::string dir_;
  std::string workspace_;
  Provenance provenance_;
  std::map<std::string, std::string, std::less<>> written_;  // without provenance_.record
  std::mutex mu_;
};

// The store of a workspace: its folder is <workspace>/.quendal.
std::shared_ptr<Store> New(const std::string& workspace_root, Provenance provenance = {});

}  // namespace localenv
