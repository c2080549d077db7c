// Whether a record the program would act on by itself is its own.
//
// The folder a workspace is carries records the program acts on without a
// click naming the act (a queued job, a run's saved place, an agent profile,
// a deployment's container): a clone or an unpacked archive can carry any of
// them. A record is the program's own only when the application's folder
// holds its proof: a MAC made with a key kept there (never in the
// workspace), over the folder's identity (device and inode, not the path it
// was opened through), the record's kind and id and what it says. The proof
// is written with the record and checked before the program acts on it; a
// listing or a display needs no check. A record without a proof that holds
// came with the folder: it is shown for what it is and left inert, and the
// user may act on it only through a question that names what would happen.
//
// Every store asks here; none keeps a rule of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace provenance {

// How the page and the log name a record without a proof of ours.
inline constexpr std::string_view kCameWithFolder = "came with the folder";

// A folder by identity: the same folder renamed, moved within its file
// system, or reached through a link or a bind mount keeps it; a copy or a
// clone of it has another, and so has a folder made later at its place.
// This is the one answer to "which folder is this" for every record of the
// program's own that belongs to a workspace (proofs, journals, locks, the
// records kept in the application's folder) and for every answer the user
// gave about a folder (Answers).
//
// Its inode and birth time tell it. Where the file system keeps no birth
// time (ext4 with small inodes, ext3) a folder made later may get the same
// inode, so what the program wrote there stands in for one: the mark
// (MarkFolder), a random text in a file of the folder's .quendal, taken
// with that file's own inode and change time, which nothing can set back
// (a copy or an unpacked archive that carries the mark has other ones).
// `born` then holds that stand-in, below zero so that it never equals a
// birth time. Without either, `born` is 0 and the identity is weak: it
// cannot tell the folder from one made later at its place (Identified).
using Folder = core::FileOrigin;

// The identity of the folder `path` names now (links followed), its mark
// read without following a link.
core::Result<Folder> FolderOf(const std::string& path);

// Whether the identity tells the folder from one made later on its inode
// (a birth time, or a mark): only then is an answer kept for it, a proof
// made over it, or something it left unfinished replayed without the
// user's word.
bool Identified(const Folder& folder);

// Gives the folder `path` names its mark where its file system keeps no
// birth time and it has none yet (.quendal/folder-mark, written without
// following a link and never over anything), and returns its identity.
// Fails when the folder stays without an identity that tells it apart (its
// .quendal cannot be written, or something else holds the mark's name).
core::Result<Folder> MarkFolder(const std::string& path);

// Whether two identities are one folder: the same inode and birth time (or
// mark) where either has one (the device number may change between boots,
// and a folder made later on a reused inode is another), else the same
// device and inode.
bool SameFolder(const Folder& a, const Folder& b);

// The name of a folder's identity as a file name: "i<inode>-b<birth>",
// "i<inode>-m<mark>" for a mark, or "d<device>-i<inode>" without either
// (hexadecimal). Two identities SameFolder calls one folder get one name.
std::string FolderName(const Folder& folder);

// The name under which the application's folder keeps the program's own
// records of the workspace `workspace` (a folder of a store's folder, or a
// file name's stem): its identity's FolderName, so every window and every
// start on the folder, through any path, reaches the same records; by its
// real path (PathRecordsName) only when the folder cannot be looked at.
std::string RecordsName(const std::string& workspace);

// How earlier versions named those records: the first 32 hex digits of
// the SHA-256 of the workspace's real path.
std::string PathRecordsName(const std::string& workspace);

// Carries what an earlier version kept under the name `earlier` (a file
// or a folder of the folder `store`, one of the application's, as named,
// its last element without a link) to `name` in the same folder: the whole
// entry when `name` is not there yet, else each entry of an `earlier`
// folder that `name` lacks. Nothing is overwritten or removed: an entry
// both have stays where it is, and the log says so. Missing `store` or
// `earlier`: nothing to carry. Safe against another process doing the
// same at once.
core::Status AdoptEarlier(const std::string& store, std::string_view earlier,
                          std::string_view name);

// The key of the proofs, kept in the application's folder.
class Key {
 public:
  // Reads <app_dir>/provenance/proof.key, or makes it (random, owner-only,
  // in an owner-only folder) when it is not there yet.
  static core::Result<std::shared_ptr<const Key>> Load(const std::string& app_dir);
  // A key only this process knows: what it proves holds until the process
  // ends (a store made without an application folder, as in tests).
  static std::shared_ptr<const Key> Ephemeral();

  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
  // The MAC of `data` (HMAC-SHA256), 32 raw bytes.
  std::string Mac(std::string_view data) const;

 private:
  std::string bytes_;
};

// The proofs of the records of one folder.
class Proofs {
 public:
  // Proves nothing: every record checks as one that came with the folder.
  Proofs() = default;
  Proofs(std::shared_ptr<const Key> key, Folder folder) : key_(std::move(key)), folder_(folder) {}
  // The proofs of the folder `path` names now; none (an empty Proofs) when
  // it cannot be looked at, or its identity cannot tell it from a folder
  // made later at its place (what was proved for that one would hold here).
  static Proofs Of(std::shared_ptr<const Key> key, const std::string& path);

  bool empty() const { return !key_; }

  // The proof of the record of `kind` with `id` that says `content`, to be
  // written with it (hexadecimal); "" when this proves nothing.
  std::string Make(std::string_view kind, std::string_view id, std::string_view content) const;
  // Whether `proof` is this program's proof of exactly that record in this
  // folder (compared in constant time).
  bool Holds(std::string_view kind, std::string_view id, std::string_view content,
             std::string_view proof) const;

 private:
  std::shared_ptr<const Key> key_;
  Folder folder_;
};

// A digest of what a question about a record named (its kind, id and
// content), handed to the page with the question and sent back with the
// answer: the answer holds only while the record still says that.
std::string QuestionKey(std::string_view kind, std::string_view id, std::string_view content);

// The random key kept in the file `file` of the folder `folder` (made
// owner-only) of the application's folder: read when it is there, else made
// under a name that appears only whole, so two processes that make it at
// once end with the same key. Hexadecimal text of `bytes` random bytes; a
// file that holds anything else is damaged and fails (nothing made with it
// would be the program's any more, so it is not replaced silently). A
// folder or key file that is not the user's alone (another user's, or one
// others can write or read the key in) is refused (core::kErrNotOurs).
core::Result<std::string> LoadOrMakeKey(const std::string& app_dir, std::string_view folder,
                                        std::string_view file, size_t bytes = 32);

// The user's answers about folders (whether to trust what a folder's git
// configuration names and the variables it carries, ...), each kept for
// one folder by its identity in the application's folder (answers/, one
// file per folder and question), never by its path: a folder made later
// at the path, or a copy, is asked again, also after a restart. A folder
// whose identity cannot tell it apart (Identified) has no answer kept.
class Answers {
 public:
  // `app_dir` empty: kept for this process only.
  explicit Answers(std::string app_dir) : app_dir_(std::move(app_dir)) {}
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // The answer to `question` about the folder `workspace` names now;
  // nullopt when the user has given none for this folder.
  std::optional<bool> Get(const std::string& workspace, std::string_view question) const;
  // Keeps the answer, marking the folder first where it needs it. Fails,
  // keeping nothing, when the folder cannot be told apart: the question is
  // asked again next time.
  core::Status Set(const std::string& workspace, std::string_view question, bool answer);

 private:
  std::string file(const Folder& folder, std::string_view question) const;
  std::string app_dir_;
  mutable std::mutex mu_;
  std::map<std::string, bool> in_memory_;  // without an application folder
};

// Tests stand in for a file system that keeps no birth times: while set,
// FolderOf takes none, and the mark alone tells a folder apart.
void SetNoBirthTimesForTesting(bool none);

// Logs once per process and record that a record came with the folder and
// is left alone: `what` names it ("the queued job 1234 of thread abcd"),
// `why` what it was not used for.
void LogInert(std::string_view what, std::string_view why);
// The same for an older copy of a record of the program's own (a checkout,
// a pull, a restored backup) that the ledger shows has moved on or ended.
void LogOlderCopy(std::string_view what, std::string_view why);

}  // namespace provenance
