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
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace provenance {

// How the page and the log name a record without a proof of ours.
inline constexpr std::string_view kCameWithFolder = "came with the folder";

// A folder by identity: the same folder renamed, moved within its file
// system, or reached through a link or a bind mount keeps it; a copy or a
// clone of it has another. This is the one answer to "which folder is
// this" for every record of the program's own that belongs to a workspace
// (proofs, journals, locks, the records kept in the application's folder).
using Folder = core::FileOrigin;

// The identity of the folder `path` names now (links followed).
core::Result<Folder> FolderOf(const std::string& path);

// Whether two identities are one folder: the same inode and birth time
// where the file system keeps one (its device number may change between
// boots, and a folder made later on a reused inode is another), else the
// same device and inode.
bool SameFolder(const Folder& a, const Folder& b);

// The name of a folder's identity as a file name: "i<inode>-b<birth>", or
// "d<device>-i<inode>" without a birth time (hexadecimal). Two identities
// SameFolder calls one folder get one name.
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
  // it cannot be looked at.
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
// would be the program's any more, so it is not replaced silently).
core::Result<std::string> LoadOrMakeKey(const std::string& app_dir, std::string_view folder,
                                        std::string_view file, size_t bytes = 32);

// Logs once per process and record that a record came with the folder and
// is left alone: `what` names it ("the queued job 1234 of thread abcd"),
// `why` what it was not used for.
void LogInert(std::string_view what, std::string_view why);
// The same for an older copy of a record of the program's own (a checkout,
// a pull, a restored backup) that the ledger shows has moved on or ended.
void LogOlderCopy(std::string_view what, std::string_view why);

}  // namespace provenance
