/*
 * Stores, per workspace, what the program wrote to its variable files, along with the journal of a
 * save in progress and the lock file, as JSON and lock files in one folder. The record, journal
 * and lock methods here get their file name from Records::path, which also brings files kept under
 * earlier names over to the folder's present name. Records and journals go through jsonutil with
 * owner-only mode. EarlierFor and CarryForward turn older proof into records marked as carried. No
 * method here takes the lock itself, so a caller that needs several steps to hold together must
 * keep the descriptor from Lock or TryLock alive around them.
 */
#include "internal/quendaldesktop/localenv/records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/jsonutil/json.h"

namespace localenv {
namespace {

using jsonutil::Json;

// Records and journals hold secret values (the journal, the files' texts):
// owner-only.
constexpr mode_t kRecordMode = 0600;

constexpr std::string_view kRecordSuffix = ".json";
// This also ends in kRecordSuffix, so a test for ".json" alone accepts journals too.
constexpr std::string_view kJournalSuffix = ".journal.json";

// Creates the lock file if needed and takes an exclusive flock on it. The lock belongs to the open
// descriptor, so it ends when the returned Fd closes. O_NOFOLLOW refuses a symbolic link as the
// last part of the path, and O_CLOEXEC keeps the descriptor, and with it the lock, out of programs
// started by exec.
core::Result<core::Fd> openLock(const std::string& path, bool wait) {
  core::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kRecordMode));
  if (!fd) return core::Fail(core::ErrnoError("open", path, errno));
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    // A signal can interrupt a waiting flock; that is no failure, so the wait starts again.
    if (errno == EINTR) continue;
    // Held by another: a success with an empty descriptor, which callers must tell apart from an
    // error.
    if (!wait && errno == EWOULDBLOCK) return core::Fd();
    return core::Fail(core::ErrnoError("lock", path, errno));
  }
  return fd;
}

}  // namespace

// Gives the form nested under "record" in a journal. Write lists the same fields again beside the
// workspace, so a new field has to be added in both places and in FromJson.
Json ToJson(const Record& r) {
  return jsonutil::Object()
      .Put("files", r.files)
      .Put("unconfirmed", r.unconfirmed)
      .PutOmitEmpty("carried", r.carried);
}

core::Status FromJson(const Json& j, Record& r) {
  jsonutil::ObjectReader rd(j);
  rd("files", r.files)("unconfirmed", r.unconfirmed)("carried", r.carried);
  return rd.status();
}

// Although const, the first call for a folder name touches the disk: it brings over files kept
// under earlier names before it returns. Later calls on the same object find the name in adopted_
// and only join strings.
std::string Records::path(const std::string& workspace, std::string_view suffix) const {
  // One name per folder, through whichever path it was opened.
  const std::string name = provenance::RecordsName(workspace);
  {
    // The mutex covers only the set and is released before the file work below, so a slow disk for
    // one folder does not hold up lookups for another.
    std::lock_guard lock(mu_);
    if (adopted_.contains(name)) return core::JoinPath(dir_, name + std::string(suffix));
  }
  // Earlier versions named the records by the path the folder was opened
  // through, or by its real path: carried over once, never lost. A path
  // cannot show that the folder there now is the one the user confirmed
  // the values for: what the program wrote is carried, every value waits
  // for the user's word once (Record::carried).
  const std::string record = core::JoinPath(dir_, name + std::string(kRecordSuffix));
  // Taken before the loop, because afterwards a record that was here already and one just brought
  // over look the same. Only the second kind is marked as carried.
  const bool had_record = core::PathExists(record);
  for (const std::string& earlier :
       {core::SHA256Hex(workspace).substr(0, 32), provenance::PathRecordsName(workspace)}) {
    for (std::string_view kept : {kRecordSuffix, kJournalSuffix}) {
      if (auto st =
              provenance::AdoptEarlier(dir_, earlier + std::string(kept), name + std::string(kept));
          !st) {
        // A failed adoption is logged and the loop goes on, so the caller still gets a path under
        // the present name.
        core::Logf("quendal: variables of {}: {}", workspace, st.error().message());
      }
    }
  }
  if (!had_record && core::PathExists(record)) {
    auto j = jsonutil::ReadFile(record);
    // The mark is set in the parsed document itself, not through Record, so its other members are
    // written back as they were read.
    if (j && *j && (*j)->is_object()) {
      (**j)["carried"] = true;
      if (auto st = jsonutil::WriteFile(record, **j, kRecordMode); !st) {
        core::Logf("quendal: variables of {}: {}", workspace, st.error().message());
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    adopted_.insert(name);
  }
  return core::JoinPath(dir_, name + std::string(suffix));
}

core::Result<Record> Records::Read(const std::string& workspace) const {
  Record r;
  // A folder that cannot be told from one made later at its place has no
  // record of the user's word: under its name may lie a gone folder's.
  if (auto folder = provenance::FolderOf(workspace); folder && !provenance::Identified(*folder)) {
    // Ends here only when the folder was found but not identified, and counts as success with an
    // empty record. If FolderOf itself fails, the read goes on by name.
    return r;
  }
  auto j = TRY(jsonutil::ReadFile(path(workspace, kRecordSuffix)));
  // With no document the record stays empty. One that cannot be decoded is an error, so damage is
  // not mistaken for a workspace without a record.
  if (j) TRY_WRAP(jsonutil::Decode(*j, r), "decode " + path(workspace, kRecordSuffix));
  return r;
}

core::Status Records::Write(const std::string& workspace, const Record& record) const {
  // The folder must exist before path runs, since path may bring earlier files into it. That
  // happens before WriteFile starts, so the new record replaces whatever was brought over.
  TRY(core::MkdirAll(dir_));
  // The folder named for whoever reads the file; the name is its hash.
  Json doc = jsonutil::Object()
                 .Put("workspace", workspace)
                 .Put("files", record.files)
                 .Put("unconfirmed", record.unconfirmed)
                 .PutOmitEmpty("carried", record.carried);
  return jsonutil::WriteFile(path(workspace, kRecordSuffix), doc, kRecordMode);
}

// Has three outcomes: an error, an empty optional when there is no journal, or the whole journal.
// File texts are stored as hexadecimal, because a JSON string cannot hold arbitrary bytes: the
// text "A1" is kept as "4131".
core::Result<std::optional<Journal>> Records::ReadJournal(const std::string& workspace) const {
  const std::string p = path(workspace, kJournalSuffix);
  auto j = TRY(jsonutil::ReadFile(p));
  if (!j) return std::optional<Journal>();
  Journal out;
  std::map<std::string, std::optional<std::string>> before;
  Json record;
  jsonutil::ObjectReader rd(*j);
  rd("before", before)("wrote", out.wrote)("record", record);
  TRY_WRAP(rd.status(), "decode " + p);
  TRY_WRAP(jsonutil::Decode(record, out.record), "decode " + p);
  for (auto& [name, hex] : before) {
    if (!hex) {
      // The entry is kept without a text, since "there was no file" is itself part of the state
      // before the save.
      out.before[name] = std::nullopt;
      continue;
    }
    auto text = core::HexDecode(*hex);
    // One bad text fails the whole read, so no caller gets a journal with some files left out.
    if (!text) return core::Fail("decode " + p + ": not hexadecimal");
    out.before[name] = std::move(*text);
  }
  return std::optional<Journal>(std::move(out));
}

// Looks only at whether the file exists: a journal that ReadJournal cannot decode counts as well.
bool Records::HasJournal(const std::string& workspace) const {
  return core::PathExists(path(workspace, kJournalSuffix));
}

core::Status Records::WriteJournal(const std::string& workspace, const Journal& journal) const {
  TRY(core::MkdirAll(dir_));
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& [name, text] : journal.before) {
    // A file that did not exist becomes null, which ReadJournal turns back into an entry without
    // text.
    before[name] = text ? std::optional<std::string>(core::HexEncode(*text)) : std::nullopt;
  }
  Json doc = jsonutil::Object()
                 .Put("workspace", workspace)
                 .Put("before", before)
                 .Put("wrote", journal.wrote)
                 .Put("record", ToJson(journal.record));
  return jsonutil::WriteFile(path(workspace, kJournalSuffix), doc, kRecordMode);
}

core::Status Records::RemoveJournal(const std::string& workspace) const {
  const std::string p = path(workspace, kJournalSuffix);
  // A journal that is already gone counts as removed, so the call can be repeated.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("remove", p, errno));
  }
  return {};
}

core::Result<core::Fd> Records::Lock(const std::string& workspace) const {
  // O_CREAT makes the lock file but not its folder, so the folder comes first.
  TRY(core::MkdirAll(dir_));
  return openLock(path(workspace, ".lock"), /*wait=*/true);
}

core::Result<core::Fd> Records::TryLock(const std::string& workspace) const {
  TRY(core::MkdirAll(dir_));
  return openLock(path(workspace, ".lock"), /*wait=*/false);
}

namespace {

// How earlier versions named a folder's records: 32 hexadecimal digits of
// the hash of a path.
bool PathNamed(std::string_view stem) {
  // Both tests count: 31 digits fail, and so do 32 characters with a "g" or a capital "A" among
  // them.
  return stem.size() == 32 && stem.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<Record> Records::EarlierFor(const std::string& workspace,
                                          const std::map<std::string, std::string>& files) const {
  // With no files to compare, the check below would hold for the first record it reached.
  if (files.empty()) return std::nullopt;
  auto root = core::OwnRoot::Open(dir_);
  if (!root) return std::nullopt;
  for (const auto& name : core::EntryNames(root->fd())) {
    const bool journal = name.ends_with(kJournalSuffix);
    std::string_view stem(name);
    stem.remove_suffix(journal ? kJournalSuffix.size() : kRecordSuffix.size());
    if (!(journal || name.ends_with(kRecordSuffix)) || !PathNamed(stem)) continue;
    auto text = core::ReadFileBelowAt(root->fd(), name, root->Shown(name));
    // An entry that cannot be read or parsed is passed over, so one damaged file does not end the
    // search.
    if (!text) continue;
    auto doc = jsonutil::Parse(*text);
    if (!doc) continue;
    // What the program wrote there by that record: the files' hashes, or
    // the hashes a cut-short save wrote (and the texts it found before).
    std::map<std::string, std::set<std::string>> wrote;
    std::string was_at;
    jsonutil::ObjectReader rd(*doc);
    rd("workspace", was_at);
    if (journal) {
      std::map<std::string, std::string> hashes;
      std::map<std::string, std::optional<std::string>> before;
      rd("wrote", hashes)("before", before);
      // A journaled file can have two accepted hashes, the new text's and the old one's. If a save
      // of two files stopped after the first, the first matches by "wrote" and the second by
      // "before".
      for (const auto& [file, sha] : hashes) wrote[file].insert(sha);
      for (const auto& [file, hex] : before) {
        if (!hex) continue;
        if (auto bytes = core::HexDecode(*hex)) wrote[file].insert(core::SHA256Hex(*bytes));
      }
    } else {
      std::map<std::string, std::string> hashes;
      rd("files", hashes);
      for (const auto& [file, sha] : hashes) wrote[file].insert(sha);
    }
    if (!rd.status() || was_at.empty()) continue;
    // The record of the folder there now under that path is that folder's.
    if (core::IsDir(was_at) && (core::SHA256Hex(was_at).substr(0, 32) == stem ||
                                provenance::PathRecordsName(was_at) == stem)) {
      // A record goes on to the comparison when its old path is no longer a folder, or when its
      // name does not derive from that path.
      continue;
    }
    bool all = true;
    for (const auto& [file, sha] : files) {
      auto it = wrote.find(file);
      // Each given file must be known with its present hash, while extra files in the record do
      // not matter: {a: h1} matches a record of {a: h1, b: h2}, but {a: h2} does not.
      if (it == wrote.end() || !it->second.contains(sha)) all = false;
    }
    if (!all) continue;
    // Holds the hashes of the files as they are now, not the old record's, which may list more
    // files or, in a journal, two states.
    Record carried{.files = files, .carried = true};
    if (auto st = Write(workspace, carried); !st) {
      core::Logf("quendal: variables of {}: {}", workspace, st.error().message());
    }
    core::Logf(
        "quendal: variables of {}: {} is an earlier version's record of writing them when the "
        "folder was {}; they wait for the user's word once",
        workspace, root->Shown(name), was_at);
    // The first match ends the search. It is returned even if writing it failed, which is only
    // logged.
    return carried;
  }
  return std::nullopt;
}

core::Status Records::CarryForward(const std::string& app_json) const {
  auto j = TRY(jsonutil::ReadFile(app_json));
  if (!j || !j->is_object()) return {};
  const Json* old = jsonutil::Find(*j, "localEnvWritten");
  if (!old || !old->is_object()) return {};
  std::map<std::string, std::map<std::string, std::string>> written;
  // Decoded as a whole before the loop, so a malformed member fails before a record is written.
  TRY_WRAP(jsonutil::Decode(*old, written), "decode localEnvWritten of " + app_json);
  for (const auto& [workspace, files] : written) {
    // The call to path may itself bring over an earlier record, and that one then wins over the
    // entry in app.json.
    if (core::PathExists(path(workspace, kRecordSuffix))) continue;
    // A failed write stops the loop. Records written before it stay, and a later run skips those
    // and takes up the rest.
    TRY(Write(workspace, Record{.files = files, .carried = true}));
    core::Logf("quendal: variables of {}: the proof of what the program wrote carried from {}",
               workspace, app_json);
  }
  return {};
}

}  // namespace localenv
