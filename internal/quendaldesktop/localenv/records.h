// The program's proof of what it wrote to a workspace's variable files,
// kept in the application's folder (never in the workspace, and apart from
// app.json, which other versions of the program rewrite): per workspace,
// the SHA-256 of each variable file as the program last wrote it and the
// names in them whose values the user has not confirmed. A save journals
// the files as they were here before it changes them, so a failure or a
// kill half-way is rolled back (or finished) from this folder. Records,
// journal and lock are named by the folder's identity: a rename, a move or
// a bind mount reaches the same ones.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"

namespace localenv {

// What the program last wrote to one workspace's variable files.
struct Record {
  // Variable file name to the SHA-256 (hex) of the text written there.
  std::map<std::string, std::string> files;
  // Names written with a value the user has not confirmed (one that came
  // with the folder, changed outside the program, or came from a
  // template): they wait for the user's word. Sorted, unique.
  std::vector<std::string> unconfirmed;
  // Carried from an earlier version's proof, which shows the program wrote
  // the files but not that the user confirmed each value (that version
  // applied a folder's own variables on a save): every name in them waits
  // for the user's word once.
  bool carried = false;
  bool operator==(const Record&) const = default;
};

jsonutil::Json ToJson(const Record& r);
core::Status FromJson(const jsonutil::Json& j, Record& r);

// A save in progress: the files as they were, what it writes, and the
// record that commits it.
struct Journal {
  // File name to its text before the save; absent: there was no file.
  std::map<std::string, std::optional<std::string>> before;
  // File name to the SHA-256 of the text the save writes there.
  std::map<std::string, std::string> wrote;
  Record record;
};

class Records {
 public:
  // `dir` is the records' folder in the application's folder.
  explicit Records(std::string dir) : dir_(std::move(dir)) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  const std::string& dir() const { return dir_; }

  // The workspace's record; empty when there is none.
  core::Result<Record> Read(const std::string& workspace) const;
  core::Status Write(const std::string& workspace, const Record& record) const;

  // The workspace's journal, if a save left one.
  core::Result<std::optional<Journal>> ReadJournal(const std::string& workspace) const;
  bool HasJournal(const std::string& workspace) const;
  core::Status WriteJournal(const std::string& workspace, const Journal& journal) const;
  core::Status RemoveJournal(const std::string& workspace) const;

  // The lock of the workspace's variables across processes, held while
  // the descriptor lives. Lock waits for it; TryLock gives an empty
  // descriptor while another holds it.
  core::Result<core::Fd> Lock(const std::string& workspace) const;
  core::Result<core::Fd> TryLock(const std::string& workspace) const;

  // A record of an earlier version, kept under the name of the path the
  // folder had then (a rename since, or a move, loses that name), of which
  // the files as they are now (file name to the SHA-256 of its text) are
  // what it says the program wrote there, or what a save it journaled had
  // written before it was cut short. Given as carried (every name waits for
  // the user's word once, as an earlier version's does), and kept under the
  // folder's identity from then on. Nothing is replayed from such a
  // journal: it stays where it is.
  std::optional<Record> EarlierFor(const std::string& workspace,
                                   const std::map<std::string, std::string>& files) const;

  // Carries the proof an earlier version kept in app.json
  // ("localEnvWritten": folder to file name to SHA-256) into this folder,
  // for each folder that has no record here yet, with every name waiting
  // for the user's word once (Record::carried); later runs find the
  // record and never read app.json's again. A missing app.json or member
  // carries nothing.
  core::Status CarryForward(const std::string& app_json) const;

 private:
  // The file of the workspace's records with `suffix`, named by the
  // folder's identity (provenance::RecordsName).
  std::string path(const std::string& workspace, std::string_view suffix) const;

  std::string dir_;
  mutable std::mutex mu_;
  // Names whose earlier versions' records were carried over already.
  mutable std::set<std::string> adopted_;
};

}  // namespace localenv
