#include "internal/quendaldesktop/localenv/localenv.h"

#include <algorithm>
#include <set>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

namespace localenv {
namespace {

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

jsonutil::Json ToJson(const Var& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .Put("value", v.value)
      .Put("secret", v.secret)
      .Put("enabled", v.enabled);
}

core::Status FromJson(const jsonutil::Json& j, Var& v) {
  jsonutil::ObjectReader rd(j);
  rd("key", v.key)("value", v.value)("secret", v.secret)("enabled", v.enabled);
  return rd.status();
}

jsonutil::Json ToJson(const View& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .Put("value", v.value)
      .Put("secret", v.secret)
      .Put("enabled", v.enabled)
      .Put("hasValue", v.has_value)
      .PutOmitEmpty("waiting", v.waiting);
}

bool IsSecretKey(std::string_view name) { return secrets::IsSecretName(name); }

core::Status CheckVarSize(std::string_view key, std::string_view value) {
  const size_t size = key.size() + 1 + value.size();
  if (size <= kMaxVarBytes) return {};
  return core::Failf(
      "variable {} is too long: {} bytes with its name, over the limit of 128 KiB ({} bytes) "
      "that a command can be given, so every command would fail with \"argument list too long\"",
      key, size, kMaxVarBytes);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

bool ValidKey(std::string_view name) {
  std::string_view k = core::TrimSpace(name);
  if (k.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<Var> ParseEnvText(std::string_view text) {
  std::vector<Var> out;
  for (const auto& raw : core::Split(text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    if (!ValidKey(key)) continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back(Var{std::string(key), std::string(value), IsSecretKey(key), true});
  }
  return out;
}

View MaskedView(const Var& v) {
  View out{v.key, v.value, v.secret, v.enabled, !isBlank(v.value)};
  if (v.secret) out.value = out.has_value ? std::string(kMask) : "";
  return out;
}

// ---- The store -------------------------------------------------------------

namespace {

// The variables of one file's text.
core::Result<std::vector<Var>> decodeVars(std::string_view text, bool secret) {
  std::vector<Var> vars;
  if (text.empty()) return vars;
  auto doc = TRY(jsonutil::Parse(text));
  TRY(jsonutil::Decode(doc, vars));
  for (auto& v : vars) v.secret = secret;
  return vars;
}

std::string fileText(const std::vector<Var>& vars) {
  return jsonutil::MarshalFile(jsonutil::Encode(vars));
}

mode_t modeOf(std::string_view name) { return name == kSecretFile ? kSecretMode : kPlainMode; }

// A variable file changed between the save's reading and its write.
const core::ErrorKind kErrChangedWhileSaving{"a variable file changed while it was saved"};
// How often a save builds afresh from files that changed under it.
constexpr int kSaveAttempts = 3;

// Writes the file `name` of the folder `at` whole, only while it still
// holds `was` (nothing: no file) right before the rename.
core::Status writeOver(const core::PathBelow& at, std::string_view name, const std::string& text,
                       mode_t mode, const std::optional<std::string>& was,
                       const std::string& shown) {
  core::Fd dir = TRY(core::MakeDirBelow(at.base, at.rel));
  auto still = [&]() -> core::Status {
    auto now = core::ReadFileBelowAt(dir.get(), name, shown);
    std::optional<std::string> holds;
    if (now) {
      holds = std::move(*now);
    } else if (!now.error().Is(core::kNotExist)) {
      return std::unexpected(now.error());
    }
    if (holds != was)
      return core::Fail(
          core::Error(shown + " changed while it was saved", &kErrChangedWhileSaving));
    return {};
  };
  return core::WriteFileAtIf(dir.get(), name, text, mode, nullptr, shown, still,
                             /*must_be_new=*/!was.has_value());
}

using Pair = std::pair<std::string, std::string>;
Pair pairOf(const Var& v) { return {core::TrimSpaceCopy(v.key), v.value}; }

// The key of a question: it holds for exactly the names and values it
// named in this folder, and tells nothing of them (a salt of this process).
std::string askKey(const std::string& folder, const std::vector<Var>& vars) {
  static const std::string salt = core::RandomBytes(16);
  std::string text = salt + folder + '\n';
  for (const auto& v : vars) {
    text += v.key + '\0' + v.value + '\0' + (v.secret ? "s" : "p") + '\n';
  }
  return core::SHA256Hex(text);
}

}  // namespace

std::shared_ptr<Store> New(const std::string& workspace_root, Provenance provenance) {
  return std::make_shared<Store>(core::JoinPath(workspace_root, ".quendal"), workspace_root,
                                 std::move(provenance));
}

const std::string& Store::folder() const { return workspace_.empty() ? dir_ : workspace_; }

core::Result<Record> Store::readRecord(bool* unreadable) const {
  if (unreadable) *unreadable = false;
  if (!provenance_.records) return record_;
  auto record = provenance_.records->Read(folder());
  if (!record) {
    if (unreadable) *unreadable = true;
    // Without a record nothing is proven: every variable waits for the
    // user's word, and the next save or answer writes it anew.
    core::Logf("quendal: variables of {}: {}; they wait for the user's word", folder(),
               record.error().message());
    return Record{};
  }
  return record;
}

core::Status Store::writeRecord(const Record& record) {
  if (provenance_.records) return provenance_.records->Write(folder(), record);
  record_ = record;
  return {};
}

void Store::step(std::string_view name) const {
  if (provenance_.after_step) provenance_.after_step(name);
}

// Both files as read now, each variable with whether it applies.
struct Store::Locked::Snapshot {
  struct File {
    std::string_view name;
    std::optional<std::string> text;  // none: no file
    std::vector<Var> vars;
    // It holds what the program last wrote there.
    bool proven = false;
  };
  File files[2] = {{kPlainFile}, {kSecretFile}};
  Record record;
  // The record failed to read (and so proves nothing).
  bool record_unreadable = false;
  std::set<std::string> unconfirmed;
  bool trusted = false;

  // The program wrote it with the user's word.
  bool confirmed(const File& f, const Var& v) const {
    return f.proven && !unconfirmed.contains(core::TrimSpaceCopy(v.key));
  }
  bool applies(const File& f, const Var& v) const { return trusted || confirmed(f, v); }
  // Every variable with whether it applies, in the loaded order.
  std::vector<std::pair<Var, bool>> all() const {
    std::vector<std::pair<Var, bool>> out;
    for (const auto& f : files) {
      for (const auto& v : f.vars) out.emplace_back(v, applies(f, v));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first.key < b.first.key; });
    return out;
  }
  // The enabled variables that do not apply.
  std::vector<Var> waiting() const {
    std::vector<Var> out;
    for (auto& [v, applies] : all()) {
      if (v.enabled && !applies) out.push_back(std::move(v));
    }
    return out;
  }
};

core::Result<Store::Locked::Snapshot> Store::Locked::snapshot() {
  Snapshot s;
  s.trusted = store_.provenance_.trusted;
  s.record = TRY(store_.readRecord(&s.record_unreadable));
  s.unconfirmed.insert(s.record.unconfirmed.begin(), s.record.unconfirmed.end());
  const core::PathBelow at = store_.below();
  for (auto& f : s.files) {
    // As it is written: a file reached through a link reads as none.
    auto text = core::ReadFileBelow(at.base, at.Sub(f.name));
    if (!text) {
      if (text.error().Is(core::kNotExist)) continue;
      return std::unexpected(text.error());
    }
    f.text = std::move(*text);
  }
  // No record under the folder's identity: an earlier version may have
  // kept one under the path the folder had before a rename.
  if (s.record.files.empty() && !s.record_unreadable && store_.provenance_.records) {
    std::map<std::string, std::string> hashes;
    for (const auto& f : s.files) {
      if (f.text) hashes[std::string(f.name)] = core::SHA256Hex(*f.text);
    }
    if (auto earlier = store_.provenance_.records->EarlierFor(store_.folder(), hashes)) {
      s.record = std::move(*earlier);
    }
  }
  for (auto& f : s.files) {
    if (!f.text) continue;
    auto text = std::optional<std::string>(std::move(f.text));
    f.text.reset();
    // A broken file fails every operation, whether it applies or not.
    auto vars = decodeVars(*text, f.name == kSecretFile);
    if (!vars)
      return std::unexpected(vars.error().Wrap("decode " + core::JoinPath(store_.dir_, f.name)));
    f.vars = std::move(*vars);
    auto it = s.record.files.find(std::string(f.name));
    f.proven =
        it != s.record.files.end() && !it->second.empty() && it->second == core::SHA256Hex(*text);
    // What an earlier version wrote waits for the user's word once.
    if (s.record.carried) {
      for (const auto& v : f.vars) s.unconfirmed.insert(core::TrimSpaceCopy(v.key));
    }
    f.text = std::move(*text);
  }
  return s;
}

core::Status Store::Locked::rollBack(const Journal& journal) {
  const core::PathBelow at = store_.below();
  for (const auto& [name, sha] : journal.wrote) {
    auto now = core::ReadFileBelow(at.base, at.Sub(name));
    if (!now && !now.error().Is(core::kNotExist)) return std::unexpected(now.error());
    // Only a file that still holds what the save wrote goes back: a change
    // of the user's since stays.
    if (!now || core::SHA256Hex(*now) != sha) continue;
    auto before = journal.before.find(name);
    if (before == journal.before.end()) continue;
    if (before->second) {
      TRY(core::WriteFileBelow(at.base, at.Sub(name), *before->second, modeOf(name)));
    } else {
      TRY(core::RemoveBelow(at.base, at.Sub(name)));
    }
  }
  return {};
}

core::Status Store::Locked::recover(bool held) {
  const auto& records = store_.provenance_.records;
  if (!records || !records->HasJournal(store_.folder())) return {};
  core::Fd lock;
  if (!held) {
    lock = TRY(records->TryLock(store_.folder()));
    // Another process is saving: its journal is its own.
    if (!lock) return {};
  }
  auto journal = records->ReadJournal(store_.folder());
  if (!journal) {
    // Nothing can be put back from it: the record decides what applies.
    core::Logf("quendal: variables of {}: {}; dropped", store_.folder(), journal.error().message());
    return records->RemoveJournal(store_.folder());
  }
  if (!*journal) return {};
  Record now = TRY(store_.readRecord());
  if (now == (*journal)->record) {
    core::Logf("quendal: variables of {}: a save that was stopped had finished", store_.folder());
  } else {
    TRY_WRAP(rollBack(**journal), "roll back an unfinished save of the variables");
    core::Logf("quendal: variables of {}: a save that was stopped half-way was rolled back",
               store_.folder());
  }
  return records->RemoveJournal(store_.folder());
}

void Store::Locked::recoverForRead() {
  if (auto st = recover(/*held=*/false); !st) {
    core::Logf("quendal: variables of {}: {}", store_.folder(), st.error().message());
  }
}

core::Result<std::vector<Var>> Store::Locked::loadWhere(bool applied) {
  recoverForRead();
  Snapshot s = TRY(snapshot());
  std::vector<Var> out;
  for (auto& [v, applies] : s.all()) {
    if (applies == applied) out.push_back(std::move(v));
  }
  return out;
}

core::Result<std::vector<Var>> Store::Locked::Load() {
  recoverForRead();
  Snapshot s = TRY(snapshot());
  std::vector<Var> out;
  for (auto& [v, applies] : s.all()) out.push_back(std::move(v));
  return out;
}

core::Result<std::vector<Var>> Store::Locked::Applied() { return loadWhere(true); }

core::Result<std::vector<Var>> Store::Locked::Unapplied() { return loadWhere(false); }

core::Status Store::Locked::EnsureGitignore(std::string_view wanted) {
  const core::PathBelow at = store_.below();
  auto text = core::ReadFileBelow(at.base, at.Sub(".gitignore"));
  if (!text) {
    // Only a missing file is made anew: an unreadable one keeps its content.
    if (!text.error().Is(core::kNotExist)) return std::unexpected(text.error());
    return core::WriteFileBelow(at.base, at.Sub(".gitignore"), std::string(wanted) + "\n", 0644);
  }
  for (const auto& line : core::Split(*text, "\n")) {
    if (core::TrimSpace(line) == wanted) return {};
  }
  std::string next = *text;
  if (!next.ends_with("\n")) next += "\n";
  next += std::string(wanted) + "\n";
  return core::WriteFileBelow(at.base, at.Sub(".gitignore"), next, 0644);
}

core::Status Store::Locked::Save(const std::vector<Var>& vars) {
  TRY(Save(vars, nullptr));
  return {};
}

core::Result<std::vector<std::string>> Store::Locked::Save(const std::vector<Var>& vars,
                                                           const std::vector<std::string>* loaded) {
  // Checked before anything is read or written.
  std::set<std::string> seen;
  for (const auto& given : vars) {
    std::string key = core::TrimSpaceCopy(given.key);
    if (key.empty()) continue;
    if (!ValidKey(key)) return core::Fail("invalid variable name: " + key);
    if (!seen.insert(key).second) return core::Fail("duplicate variable name: " + key);
  }
  // Built from the files as read under the lock, and built again when one
  // changed before it was replaced: what was added meanwhile stays.
  std::vector<std::string> kept;
  TRY(Rewrite([&](const std::vector<Var>& current) -> core::Result<Lists> {
    kept.clear();
    std::map<std::string, std::string> stored_secrets;
    for (const auto& v : current) {
      if (v.secret) stored_secrets[v.key] = v.value;
    }
    Lists out;
    for (const auto& given : vars) {
      std::string key = core::TrimSpaceCopy(given.key);
      if (key.empty()) continue;
      Var v{key, given.value, given.secret, given.enabled};
      // The panel never shows a secret's value and sends it back blank: the
      // stored value stays, under the name it had (a rename) and whether or
      // not it stays secret.
      const std::string was = core::TrimSpaceCopy(given.was);
      if (isBlank(v.value) && (v.secret || !was.empty())) {
        if (auto it = stored_secrets.find(was.empty() ? key : was); it != stored_secrets.end()) {
          v.value = it->second;
        }
      }
      (v.secret ? out.secret : out.plain).push_back(std::move(v));
    }
    // What was added to the files after the panel loaded them stays.
    if (loaded) {
      std::set<std::string> known;
      for (const auto& name : *loaded) known.insert(core::TrimSpaceCopy(name));
      for (Var v : current) {
        if (known.contains(v.key) || seen.contains(v.key)) continue;
        if (std::ranges::find(kept, v.key) == kept.end()) kept.push_back(v.key);
        (v.secret ? out.secret : out.plain).push_back(std::move(v));
      }
    }
    return out;
  }));
  return kept;
}

core::Status Store::Locked::WriteVars(const std::vector<Var>& plain, const std::vector<Var>& secret,
                                      const std::set<std::pair<std::string, std::string>>& theirs) {
  // Lists made before the lock: a file changed since fails the write
  // rather than losing what was written into it.
  return Rewrite(
      [&](const std::vector<Var>&) -> core::Result<Lists> {
        return Lists{plain, secret};
      },
      theirs, /*rebuild=*/false);
}

core::Status Store::Locked::Rewrite(const Builder& build,
                                    const std::set<std::pair<std::string, std::string>>& theirs,
                                    bool rebuild) {
  const auto& records = store_.provenance_.records;
  // One save at a time across processes, and none while a stopped one
  // waits to be rolled back.
  core::Fd held;
  if (records) held = TRY(records->Lock(store_.folder()));
  TRY(recover(/*held=*/true));
  for (int attempt = 1;; ++attempt) {
    Snapshot now = TRY(snapshot());
    std::vector<Var> current;
    for (auto& [v, applies] : now.all()) current.push_back(std::move(v));
    Lists lists = TRY(build(current));
    for (const auto* list : {&lists.plain, &lists.secret}) {
      for (const auto& v : *list) TRY(CheckVarSize(v.key, v.value));
    }
    auto st = writeOnce(now, lists.plain, lists.secret, theirs);
    if (st || !st.error().Is(kErrChangedWhileSaving)) return st;
    // Someone wrote a file in the moment between the reading and the
    // write (an editor, a second window): nothing of this attempt stays.
    if (!rebuild || attempt >= kSaveAttempts) {
      return core::Fail(st.error().Wrap(
          "save the variables: nothing was saved, and what was written into the files stays"));
    }
  }
}

core::Status Store::Locked::writeOnce(const Snapshot& now, const std::vector<Var>& plain,
                                      const std::vector<Var>& secret,
                                      const std::set<std::pair<std::string, std::string>>& theirs) {
  const auto& records = store_.provenance_.records;

  // Values the user gave through the program, and values that are not
  // theirs: the folder's own, changed outside the program, unconfirmed,
  // or given by the caller (a template's). Whatever the name.
  std::set<Pair> mine;
  std::set<Pair> not_mine;
  for (const auto& [name, value] : theirs) not_mine.emplace(core::TrimSpaceCopy(name), value);
  for (const auto& f : now.files) {
    for (const auto& v : f.vars) (now.confirmed(f, v) ? mine : not_mine).insert(pairOf(v));
  }
  const std::string plain_text = fileText(plain);
  const std::string secret_text = fileText(secret);
  Record next;
  next.files[std::string(kPlainFile)] = core::SHA256Hex(plain_text);
  next.files[std::string(kSecretFile)] = core::SHA256Hex(secret_text);
  std::set<std::string> unconfirmed;
  for (const auto* list : {&plain, &secret}) {
    for (const auto& v : *list) {
      Pair p = pairOf(v);
      if (not_mine.contains(p) && !mine.contains(p)) unconfirmed.insert(p.first);
    }
  }
  next.unconfirmed.assign(unconfirmed.begin(), unconfirmed.end());

  // The line that keeps the secrets out of git first: it changes nothing
  // that applies.
  TRY(EnsureGitignore());

  // The files as they are, kept where a failure or a restart puts them
  // back from; the record written last makes the save.
  Journal journal{.before = {{std::string(kPlainFile), now.files[0].text},
                             {std::string(kSecretFile), now.files[1].text}},
                  .wrote = next.files,
                  .record = next};
  if (records) {
    TRY_WRAP(records->WriteJournal(store_.folder(), journal), "journal the save");
    store_.step("journal");
  }
  auto undo = [&](const core::Error& err) -> core::Status {
    if (auto st = rollBack(journal); !st) {
      // The journal stays: the next operation rolls back from it.
      return core::Fail(err.Wrap("save the variables").message() +
                        "; putting the files back failed too: " + st.error().message());
    }
    if (records) (void)records->RemoveJournal(store_.folder());
    if (err.Is(kErrChangedWhileSaving)) return core::Fail(err);
    return core::Fail(err.Wrap("save the variables"));
  };
  const core::PathBelow at = store_.below();
  for (const auto& [name, text, was] : {std::tuple{kPlainFile, &plain_text, &now.files[0].text},
                                        {kSecretFile, &secret_text, &now.files[1].text}}) {
    // Only over what was read: a file someone wrote since stays theirs.
    if (auto st = writeOver(at, name, *text, modeOf(name), *was, core::JoinPath(store_.dir_, name));
        !st) {
      return undo(st.error());
    }
    store_.step(name);
  }
  if (auto st = store_.writeRecord(next); !st) return undo(st.error());
  store_.step("record");
  if (records) {
    if (auto st = records->RemoveJournal(store_.folder()); !st) {
      // Saved: the record says so, and the next operation drops the journal.
      core::Logf("quendal: variables of {}: {}", store_.folder(), st.error().message());
    }
  }
  return {};
}

core::Status Store::Locked::Confirm(std::string_view key) {
  const auto& records = store_.provenance_.records;
  core::Fd held;
  if (records) held = TRY(records->Lock(store_.folder()));
  TRY(recover(/*held=*/true));
  Snapshot now = TRY(snapshot());
  std::vector<Var> waiting = now.waiting();
  // Nothing waits (answered already, or trusted): nothing to do.
  if (waiting.empty()) return {};
  if (key != askKey(store_.folder(), waiting)) {
    return core::Fail(
        core::Error("The variables that wait changed since you were asked; look at them again.",
                    &kErrAskedChanged));
  }
  // The files become the program's as they are, and the names it asked
  // about are the user's; what it did not ask about (switched off) still
  // waits.
  std::set<std::string> unconfirmed = now.unconfirmed;
  Record next;
  for (const auto& f : now.files) {
    if (!f.text) continue;
    next.files[std::string(f.name)] = core::SHA256Hex(*f.text);
    if (f.proven) continue;
    for (const auto& v : f.vars) unconfirmed.insert(core::TrimSpaceCopy(v.key));
  }
  for (const auto& v : waiting) unconfirmed.erase(core::TrimSpaceCopy(v.key));
  next.unconfirmed.assign(unconfirmed.begin(), unconfirmed.end());
  return store_.writeRecord(next);
}

namespace {

// Why a variable of the folder's files waits for the user's word, from
// what the program knows of the file it is in; in the order the question
// gives them.
enum class WaitReason {
  // The record of what the program wrote cannot be read.
  kRecordUnreadable,
  // The program has no record of writing the file.
  kCameWithFolder,
  // The file is not what the program last wrote there.
  kChangedOutside,
  // An earlier version wrote it, without asking about each value.
  kEarlierVersion,
  // The program wrote it, with a value the user has not confirmed (from a
  // template, or the folder's own value kept while it waited).
  kNotConfirmed,
};

std::string reasonSentence(WaitReason why, const std::vector<std::string>& names,
                           std::string_view file) {
  const bool one = names.size() == 1;
  const std::string who = JoinNames(names);
  const std::string path = ".quendal/" + std::string(file);
  switch (why) {
    case WaitReason::kRecordUnreadable:
      return who + (one ? " waits" : " wait") +
             " because this program's record of what it wrote here cannot be read.";
    case WaitReason::kCameWithFolder:
      return who + " came with the folder: this program has no record of writing " + path + ".";
    case WaitReason::kChangedOutside:
      return who + " changed outside this program: " + path + " is not what it last wrote there.";
    case WaitReason::kEarlierVersion:
      return "An earlier version of this program wrote " + who + " and applied " +
             (one ? "it" : "them") +
             " without asking; this version asks once before any command gets " +
             (one ? "it." : "them.");
    case WaitReason::kNotConfirmed:
      return who + (one ? " is" : " are") +
             " not confirmed by you yet: " + (one ? "its value" : "their values") +
             " came from a template or with the folder.";
  }
  return who + (one ? " waits." : " wait.");
}

}  // namespace

core::Result<Asking> Store::Locked::Waiting() {
  recoverForRead();
  Snapshot s = TRY(snapshot());
  Asking out;
  // Each reason with the file it holds for, and the names.
  std::map<std::pair<WaitReason, std::string_view>, std::set<std::string>> why;
  for (const auto& f : s.files) {
    for (const auto& v : f.vars) {
      if (!v.enabled || s.applies(f, v)) continue;
      WaitReason reason = WaitReason::kNotConfirmed;
      if (s.record_unreadable) {
        reason = WaitReason::kRecordUnreadable;
      } else if (!f.proven) {
        auto it = s.record.files.find(std::string(f.name));
        reason = it == s.record.files.end() || it->second.empty() ? WaitReason::kCameWithFolder
                                                                  : WaitReason::kChangedOutside;
      } else if (s.record.carried) {
        reason = WaitReason::kEarlierVersion;
      }
      // Only the file matters to a reason that names it.
      bool named = reason == WaitReason::kCameWithFolder || reason == WaitReason::kChangedOutside;
      why[{reason, named ? f.name : std::string_view()}].insert(core::TrimSpaceCopy(v.key));
    }
  }
  for (const auto& [at, names] : why) {
    out.reasons.push_back(reasonSentence(at.first, {names.begin(), names.end()}, at.second));
  }
  std::vector<Var> waiting = s.waiting();
  for (const auto& v : waiting) {
    View view = MaskedView(v);
    view.waiting = true;
    out.vars.push_back(std::move(view));
  }
  if (!waiting.empty()) {
    out.key = askKey(store_.folder(), waiting);
    out.at_start = store_.reopened_at_start_;
  }
  return out;
}

// ---- Public operations -----------------------------------------------------

core::Result<std::vector<View>> Store::List(const core::ContextPtr&) {
  auto locked = Lock();
  locked.recoverForRead();
  auto s = TRY(locked.snapshot());
  std::vector<View> out;
  for (const auto& [v, applies] : s.all()) {
    View view = MaskedView(v);
    view.waiting = v.enabled && !applies;
    out.push_back(std::move(view));
  }
  return out;
}

core::Status Store::Save(const core::ContextPtr&, const std::vector<Var>& vars) {
  return Lock().Save(vars);
}

core::Result<std::vector<std::string>> Store::Save(const core::ContextPtr&,
                                                   const std::vector<Var>& vars,
                                                   const std::vector<std::string>& loaded) {
  return Lock().Save(vars, &loaded);
}

core::Result<std::map<std::string, std::string>> Store::Effective(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Applied());
  std::map<std::string, std::string> out;
  for (const auto& v : vars) {
    if (v.enabled) out[v.key] = v.value;
  }
  return out;
}

core::Result<std::vector<std::string>> Store::EffectivePairs(const core::ContextPtr& ctx) {
  auto env = TRY(Effective(ctx));
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // Sorted as whole texts: "A1=x" comes before "A=y".
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<std::vector<std::string>> Store::SecretValues(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Load());
  std::vector<std::string> out;
  for (const auto& v : vars) {
    if (v.enabled && v.secret && !isBlank(v.value)) out.push_back(v.value);
  }
  return out;
}

core::Result<std::map<std::string, std::string>> Store::EffectiveView(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Applied());
  std::map<std::string, std::string> out;
  for (const auto& v : vars) {
    if (v.enabled) out[v.key] = v.secret ? std::string(kMask) : v.value;
  }
  return out;
}

core::Result<Asking> Store::Waiting(const core::ContextPtr&) { return Lock().Waiting(); }

core::Status Store::Confirm(const core::ContextPtr&, std::string_view key) {
  return Lock().Confirm(key);
}

}  // namespace localenv
