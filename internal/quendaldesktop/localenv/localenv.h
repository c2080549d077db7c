// The workspace's own environment variables, kept under <ws>/.quendal: plain
// ones in env.json (may be committed), those with secret-looking names in
// env.local.json (owner-only, kept out of git). The enabled ones reach every
// command the system runs for the workspace (Effective is the one source of
// them), but what came with the folder is its code: a variable applies only
// in a folder trusted with its repository configuration, or while its file
// holds exactly what the program last wrote there on this machine with the
// user's word for its value. Secret values are masked in that command's
// output and in every view shown to the user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/localenv/records.h"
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
  // In a save from the panel: the name the variable was listed under when
  // the panel loaded it ("was"; empty for one added there). Never stored.
  std::string was;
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
// The question about the variables that wait changed before the answer
// came (the answer names what it was asked).
inline const core::ErrorKind kErrAskedChanged{"the variables changed since the question"};
// "A", "A and B", "A, B and C".
std::string JoinNames(const std::vector<std::string>& names);
// Parses .env text; lines it cannot use are skipped.
std::vector<Var> ParseEnvText(std::string_view text);
// The masked form of one variable.
View MaskedView(const Var& v);

// Whether the variables of the folder's files are the user's word. A
// variable applies in a folder trusted with its repository configuration,
// or when its file holds exactly what the program last wrote there and the
// user confirmed its value: what came with the folder, changed outside the
// program, or came from a template waits for a question that names every
// such variable (Store::Waiting, Store::Confirm). The proof lives in the
// application's folder (Records), never in the workspace.
struct Provenance {
  // The user trusted the folder with its repository configuration: every
  // file applies.
  bool trusted = false;
  // The records of what the program wrote. Without them the store keeps
  // its record itself, for as long as it lives, and journals nothing.
  std::shared_ptr<Records> records;
  // Tests: called after each step of a save ("journal", "env.json",
  // "env.local.json", "record").
  std::function<void(std::string_view step)> after_step;
};

// The variables that wait for the user's word, as the question names them
// (secret values masked), and the key an answer gives back: it holds for
// exactly these names and values.
struct Asking {
  std::vector<View> vars;
  std::string key;  // "" when none wait
  // Why they wait: one sentence for each reason that holds, naming the
  // variables it holds for (see WaitReason).
  std::vector<std::string> reasons;
  // They waited when the program reopened the folder at start: the page
  // asks about them as it loads.
  bool at_start = false;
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
  // (sorted by name; a name in both files lists the plain entry first);
  // those that wait for the user's word say so.
  core::Result<std::vector<View>> List(const core::ContextPtr& ctx);
  // Replaces the whole set. A secret sent back with a blank value keeps its
  // stored value, also when it was renamed or made plain: a blank value
  // whose `was` names a stored secret takes that secret's value. Fails on an
  // invalid or repeated name before writing. A value that is not the user's
  // (one that waits now, whether it came with the folder or changed outside
  // the program) goes on waiting; the rest apply at once.
  core::Status Save(const core::ContextPtr& ctx, const std::vector<Var>& vars);
  // The same, from a panel that listed the names `loaded` when it loaded
  // the set: a variable of the files that is neither among them nor saved
  // was added meanwhile (outside the program), and is kept as it is (it
  // waits, as every change made outside does). Returns the names kept so.
  core::Result<std::vector<std::string>> Save(const core::ContextPtr& ctx,
                                              const std::vector<Var>& vars,
                                              const std::vector<std::string>& loaded);
  // Enabled variables with real values that apply (see Provenance); of a
  // repeated name the later wins.
  core::Result<std::map<std::string, std::string>> Effective(const core::ContextPtr& ctx);
  // KEY=VALUE for each entry of Effective, in byte order.
  core::Result<std::vector<std::string>> EffectivePairs(const core::ContextPtr& ctx);
  // Values of the enabled secret variables that are not blank, of both
  // files whether they apply or not: each is masked wherever it shows.
  core::Result<std::vector<std::string>> SecretValues(const core::ContextPtr& ctx);
  // Effective with every enabled secret shown as the mask.
  core::Result<std::map<std::string, std::string>> EffectiveView(const core::ContextPtr& ctx);
  // The enabled variables that do not apply, for the question.
  core::Result<Asking> Waiting(const core::ContextPtr& ctx);
  // The user's yes to the question whose key is given: the variables it
  // named apply from now on. kErrAskedChanged when they are no longer
  // what it named.
  core::Status Confirm(const core::ContextPtr& ctx, std::string_view key);
  // The program reopened the folder at start (not the user's choice now)
  // and some of its variables wait (Asking::at_start).
  void MarkReopenedAtStart() { reopened_at_start_ = true; }

  // The store's operations for callers that need several under one hold of
  // the lock (the env templates).
  class Locked {
   public:
    // Both files, whether they apply or not.
    core::Result<std::vector<Var>> Load();
    // The variables that apply.
    core::Result<std::vector<Var>> Applied();
    // The variables that do not apply (enabled or not): the folder's own,
    // those changed outside the program, and those whose values the user
    // has not confirmed.
    core::Result<std::vector<Var>> Unapplied();
    // Makes sure .quendal/.gitignore holds the line (env.local.json by
    // default).
    core::Status EnsureGitignore(std::string_view line = kSecretFile);
    // Every write of the variables, all or nothing: refuses a variable that
    // is too long (CheckVarSize) before anything is written, then changes
    // both files and the record together (a failure at any step puts back
    // what was there). A name whose value waits now, or is among `theirs`
    // (values that are not the user's: a template's), waits for the user's
    // word unless that value applies now.
    core::Status WriteVars(const std::vector<Var>& plain, const std::vector<Var>& secret,
                           const std::set<std::pair<std::string, std::string>>& theirs = {});
    // The plain and the secret file's variables, as a write gives them.
    struct Lists {
      std::vector<Var> plain;
      std::vector<Var> secret;
    };
    // Builds the lists from every variable of both files as read under
    // the lock across processes, and writes them (as WriteVars does), each
    // file only while it still holds what was read: when one changed in
    // that moment (an editor, another window), nothing of the attempt
    // stays and, with `rebuild`, the lists are built again from the files
    // as they are then (a few times, then it fails).
    using Builder = std::function<core::Result<Lists>(const std::vector<Var>& current)>;
    core::Status Rewrite(const Builder& build,
                         const std::set<std::pair<std::string, std::string>>& theirs = {},
                         bool rebuild = true);
    core::Status Save(const std::vector<Var>& vars);
    // `loaded`: as for Store::Save; nullptr replaces the whole set.
    core::Result<std::vector<std::string>> Save(const std::vector<Var>& vars,
                                                const std::vector<std::string>* loaded);
    core::Result<Asking> Waiting();
    core::Status Confirm(std::string_view key);

   private:
    friend class Store;
    explicit Locked(Store& s) : store_(s), lock_(s.mu_) {}
    struct Snapshot;
    core::Result<Snapshot> snapshot();
    core::Result<std::vector<Var>> loadWhere(bool applied);
    // Puts back the files a save wrote that still hold what it wrote.
    core::Status rollBack(const Journal& journal);
    // One write of the lists over the files as `now` read them.
    core::Status writeOnce(const Snapshot& now, const std::vector<Var>& plain,
                           const std::vector<Var>& secret,
                           const std::set<std::pair<std::string, std::string>>& theirs);
    // Finishes or rolls back a save a stopped process left (its journal),
    // unless another process holds the lock; `held`: the caller holds it.
    core::Status recover(bool held);
    // recover for a read: a failure is logged, and the read goes on.
    void recoverForRead();
    Store& store_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked Lock() { return Locked(*this); }

 private:
  // The folder the records name.
  const std::string& folder() const;
  // `unreadable` (when given) says whether the record failed to read.
  core::Result<Record> readRecord(bool* unreadable = nullptr) const;
  core::Status writeRecord(const Record& record);
  void step(std::string_view name) const;

  std::string dir_;
  std::string workspace_;
  Provenance provenance_;
  Record record_;  // without provenance_.records
  std::atomic<bool> reopened_at_start_{false};
  std::mutex mu_;
};

// The store of a workspace: its folder is <workspace>/.quendal.
std::shared_ptr<Store> New(const std::string& workspace_root, Provenance provenance = {});

}  // namespace localenv
