#include "internal/quendaldesktop/provenance/provenance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/gitfolders.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace provenance {
namespace {

constexpr std::string_view kKeyFolder = "provenance";
constexpr std::string_view kKeyFile = "proof.key";

// Each part with its length in front, so that no two lists of parts give
// the same text.
void addPart(std::string& out, std::string_view part) {
  // "ab", "c" gives "2:ab1:c" and "a", "bc" gives "1:a2:bc", where plain joining would give "abc"
  // for both.
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// What a proof is made over: the folder by its identity's name. (Earlier
// proofs named it by device and inode alone, which a folder made later on
// the same inode has too: they hold no more.)
std::string proofInput(std::string_view kind, const Folder& folder, std::string_view id,
                       std::string_view content) {
  // The first line keeps this text apart from those hashed for marks and questions. Changing it,
  // the parts or their order makes every proof stored so far fail in Holds().
  std::string in = "quendal proof 2\n";
  addPart(in, kind);
  addPart(in, FolderName(folder));
  addPart(in, id);
  addPart(in, content);
  return in;
}

bool sameText(std::string_view a, std::string_view b) {
  // Lengths are compared first because CRYPTO_memcmp reads a.size() bytes of both. Its running
  // time does not show where the texts differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(uint64_t v) { return fmt::format("{:x}", v); }

// Where the mark lies in the folder (ignored by git through the folder's
// .quendal/.gitignore).
constexpr std::string_view kMarkFolder = ".quendal";
constexpr std::string_view kMarkFile = "folder-mark";
constexpr size_t kMarkBytes = 16;
// The bit that tells a mark's stand-in from a birth time.
constexpr uint64_t kMarkBit = uint64_t{1} << 63;

std::atomic<bool> g_no_birth_times{false};

// The stand-in for a birth time that the mark in the folder open as `dir`
// gives: its text with the inode and change time of its file, which a copy
// or an unpacked archive that carries the text does not have. 0 without a
// mark (none, a link, a folder or a pipe in its place, or other text).
int64_t markOf(int dir) {
  core::Fd quendal(::openat(dir, std::string(kMarkFolder).c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!quendal) return 0;
  // Without O_NONBLOCK, opening a pipe of this name would wait for a writer. The checks below use
  // the open file, so they hold for the very bytes that are read.
  core::Fd file(::openat(quendal.get(), std::string(kMarkFile).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return 0;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) return 0;
  char buf[257];
  const ssize_t n = ::pread(file.get(), buf, sizeof buf, 0);
  if (n <= 0) return 0;
  const std::string_view text = core::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  // 16 random bytes in hex make 32 digits; the newline MarkFolder() adds is trimmed by now.
  if (text.size() != 2 * kMarkBytes ||
      text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return 0;
  }
  std::string in = "quendal folder mark 1\n";
  addPart(in, text);
  addPart(in, std::to_string(st.st_ino));
  // Writing to the mark or changing its mode alters the change time and with it the folder's
  // identity, so a mark must be left untouched once made.
  addPart(in, std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  const std::string digest = core::SHA256(in);
  uint64_t v = 0;
  // Takes the first eight bytes of the digest, highest first. The cast keeps a byte of 0x80 or
  // more from being sign-extended over the bits already gathered.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
  // The set bit also means the result is never 0, which stands for no mark.
  return static_cast<int64_t>(v | kMarkBit);
}

}  // namespace

void SetNoBirthTimesForTesting(bool none) { g_no_birth_times.store(none); }

core::Result<Folder> FolderOf(const std::string& path) {
  if (path.empty()) return core::Fail("no folder named");
  // A link at `path` is followed, so it gives the identity of the folder it leads to. Everything
  // after this goes by the open folder, not by the path, which may come to name another one.
  core::Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR) return core::Fail(path + " is not a folder");
    return core::Fail(core::ErrnoError("open", path, errno));
  }
  auto origin = core::OriginOf(fd.get());
  if (!origin) return core::Fail(core::ErrnoError("stat", path, errno));
  if (g_no_birth_times.load(std::memory_order_relaxed)) origin->born = 0;
  // A mark counts only where there is no birth time. Without either, born stays 0 and Identified()
  // is false.
  if (origin->born == 0) origin->born = markOf(fd.get());
  return *origin;
}

bool Identified(const Folder& folder) { return folder.born != 0; }

// Writes into the folder only when it has no identity yet; calling it again returns the same one.
core::Result<Folder> MarkFolder(const std::string& path) {
  Folder folder = TRY(FolderOf(path));
  if (Identified(folder)) return folder;
  const std::string shown_dir = core::JoinPath(path, kMarkFolder);
  const std::string shown = core::JoinPath(shown_dir, kMarkFile);
  core::Fd dir = TRY(core::MakeDirBelow(path, kMarkFolder));
  TRY(core::RefuseInGitFolder(dir.get(), kMarkFile, shown));
  const std::string tmp = std::string(kMarkFile) + "." + core::TempSuffix(6);
  // Written under a temporary name first, so that no other process reads a half-written mark.
  TRY(core::WriteFileAt(dir.get(), tmp, core::HexEncode(core::RandomBytes(kMarkBytes)) + "\n", 0644,
                        nullptr, core::JoinPath(shown_dir, tmp)));
  // Never over anything: a mark another process made meanwhile is the
  // folder's, and whatever else holds the name stays.
  if (::renameat2(dir.get(), tmp.c_str(), dir.get(), std::string(kMarkFile).c_str(),
                  RENAME_NOREPLACE) != 0) {
    // Kept aside because unlinkat() may overwrite errno.
    const int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    if (err != EEXIST) return core::Fail(core::ErrnoError("rename", shown, err));
  }
  // Read again rather than computed here: the identity depends on the inode and change time of
  // whichever mark now holds the name, perhaps another process's.
  folder = TRY(FolderOf(path));
  if (!Identified(folder)) {
    return core::Fail(shown + " holds something else than the program's mark");
  }
  return folder;
}

bool SameFolder(const Folder& a, const Folder& b) {
  // The device is left out here, as its number can change when a file system is mounted again.
  // With born 0 on one side and 9 on the other the folders differ, so an identity read before
  // marking does not match one read after.
  if (a.born != 0 || b.born != 0) return a.inode == b.inode && a.born == b.born;
  return a.device == b.device && a.inode == b.inode;
}

// Inode 255 with birth time 16 gives "iff-b10", with a mark of that value "iff-m10", and with
// neither on device 1 "d1-iff". These names are on disk, so a new format would leave stored data
// unfound.
std::string FolderName(const Folder& folder) {
  const auto born = static_cast<uint64_t>(folder.born);
  if ((born & kMarkBit) != 0) return "i" + hex(folder.inode) + "-m" + hex(born & ~kMarkBit);
  if (born != 0) return "i" + hex(folder.inode) + "-b" + hex(born);
  return "d" + hex(folder.device) + "-i" + hex(folder.inode);
}

// The first 32 hex digits, 128 bits, of the path's hash. They hold no "-", which every
// FolderName() has, so the two sorts of name never collide.
std::string PathRecordsName(const std::string& workspace) {
  return core::SHA256Hex(core::RealOrCleanPath(core::CleanPath(workspace))).substr(0, 32);
}

std::string RecordsName(const std::string& workspace) {
  auto folder = FolderOf(workspace);
  // A folder that cannot be opened goes by its path, and gets a different name once its identity
  // can be read.
  if (!folder) return PathRecordsName(workspace);
  return FolderName(*folder);
}

// Never replaces anything under `name`. Having nothing to carry is a success, so it can be called
// again at no cost to what is there.
core::Status AdoptEarlier(const std::string& store, std::string_view earlier,
                          std::string_view name) {
  if (earlier.empty() || name.empty() || earlier == name) return {};
  auto root = core::OwnRoot::Open(store);
  if (!root) {
    if (root.error().Is(core::kNotExist)) return {};
    return std::unexpected(root.error());
  }
  const std::string from(earlier), to(name);
  // The usual case: the whole entry changes its name in one step, or nothing happens.
  if (::renameat2(root->fd(), from.c_str(), root->fd(), to.c_str(), RENAME_NOREPLACE) == 0) {
    core::Logf("quendal: {} carried to {}, named by the folder's identity", root->Shown(from),
               root->Shown(to));
    return {};
  }
  if (errno == ENOENT) return {};
  if (errno != EEXIST) return core::Fail(core::ErrnoError("rename", root->Shown(from), errno));
  // Both are there: carry the entries of an earlier folder the new one
  // lacks.
  core::Fd old_dir(
      ::openat(root->fd(), from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  core::Fd new_dir(
      ::openat(root->fd(), to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // One of them is no folder or cannot be opened, so there is nothing to merge entry by entry.
  if (!old_dir || !new_dir) {
    core::Logf("quendal: {} is left where it is: {} is there already", root->Shown(from),
               root->Shown(to));
    return {};
  }
  std::vector<std::string> left;
  // With "a" and "b" in the old folder and "b" in the new one, "a" is carried over and the old "b"
  // stays and is logged. ENOENT means that another process took the entry meanwhile.
  for (const std::string& entry : core::EntryNames(old_dir.get())) {
    if (::renameat2(old_dir.get(), entry.c_str(), new_dir.get(), entry.c_str(), RENAME_NOREPLACE) !=
            0 &&
        errno != ENOENT) {
      left.push_back(entry);
    }
  }
  if (left.empty()) {
    // Empty now; another process may have put something there since.
    (void)::unlinkat(root->fd(), from.c_str(), AT_REMOVEDIR);
  } else {
    core::Logf("quendal: {} is left where it is: {} has entries of the names {} already",
               root->Shown(from), root->Shown(to), core::Join(left, ", "));
  }
  return {};
}

core::Result<std::shared_ptr<const Key>> Key::Load(const std::string& app_dir) {
  std::string hex = TRY(LoadOrMakeKey(app_dir, kKeyFolder, kKeyFile));
  auto bytes = core::HexDecode(hex);
  if (!bytes) return core::Fail("the proof key is damaged");
  return std::make_shared<const Key>(std::move(*bytes));
}

// One key for the whole process, kept nowhere: proofs made with it hold among its users but not
// after a restart.
std::shared_ptr<const Key> Key::Ephemeral() {
  static const std::shared_ptr<const Key> key = std::make_shared<const Key>(core::RandomBytes(32));
  return key;
}

std::string Key::Mac(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The length is passed because the 32 raw bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Failure gives a Proofs without a key, not an error: its Make() returns "" and its Holds() is
// false. A folder without birth time or mark is turned down since a later one can get the same
// inode.
Proofs Proofs::Of(std::shared_ptr<const Key> key, const std::string& path) {
  if (!key) return {};
  auto folder = FolderOf(path);
  if (!folder || !Identified(*folder)) return {};
  return Proofs(std::move(key), *folder);
}

std::string Proofs::Make(std::string_view kind, std::string_view id,
                         std::string_view content) const {
  if (!key_) return "";
  return core::HexEncode(key_->Mac(proofInput(kind, folder_, id, content)));
}

bool Proofs::Holds(std::string_view kind, std::string_view id, std::string_view content,
                   std::string_view proof) const {
  if (!key_ || proof.empty()) return false;
  // The proof is made anew from what the record says now, so a change to its kind, id or content,
  // or a move to another folder, makes it fail.
  return sameText(Make(kind, id, content), proof);
}

// A plain hash without key or folder; Answers::file() adds the folder. Its 64 hex digits just fit
// the limit in plainQuestion().
std::string QuestionKey(std::string_view kind, std::string_view id, std::string_view content) {
  std::string in = "quendal question 1\n";
  addPart(in, kind);
  addPart(in, id);
  addPart(in, content);
  return core::SHA256Hex(in);
}

// Returns the key as hex text, two digits a byte. Processes that start together end up with the
// same key, because only one rename can succeed and the others read the winner's file.
core::Result<std::string> LoadOrMakeKey(const std::string& app_dir, std::string_view folder,
                                        std::string_view file, size_t bytes) {
  if (app_dir.empty()) return core::Fail("no application folder to keep the key in");
  const std::string shown = core::JoinPath(app_dir, folder);
  const std::string shown_file = core::JoinPath(shown, file);
  core::Fd dir = TRY(core::MakeDirBelow(app_dir, folder, 0700));
  TRY(core::RefuseUnlessOursAt(dir.get(), shown, core::OwnPlace::kFolder));
  // A turn that loses the race finds the winner's key on the next one. The bound ends the loop
  // should the file keep vanishing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A lambda, so that a failing TRY ends up in `text` and a missing file can lead on to making
    // one.
    auto text = [&]() -> core::Result<std::string> {
      core::Fd fd = TRY(core::OpenFileBelowAt(dir.get(), file, shown));
      TRY(core::RefuseUnlessOursAt(fd.get(), shown_file, core::OwnPlace::kKeyFile));
      return core::ReadAll(fd.get(), shown_file);
    }();
    if (text) {
      std::string key(core::TrimSpace(*text));
      // For 32 bytes the text must be 64 lowercase hex digits. Other text is reported and not
      // replaced, since a new key would void every earlier proof.
      if (key.size() != 2 * bytes ||
          key.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return core::Fail(shown_file +
                          " is damaged: nothing the program proved with it counts as its own "
                          "until it is removed");
      }
      return key;
    }
    // Only a missing file may lead to a new key; one that merely cannot be read may still be good.
    if (!text.error().Is(core::kNotExist)) return std::unexpected(text.error());
    const std::string key = core::HexEncode(core::RandomBytes(bytes));
    const std::string tmp = std::string(file) + "." + core::TempSuffix(6);
    TRY(core::WriteFileAt(dir.get(), tmp, key + "\n", 0600, nullptr, core::JoinPath(shown, tmp)));
    if (::renameat2(dir.get(), tmp.c_str(), dir.get(), std::string(file).c_str(),
                    RENAME_NOREPLACE) == 0) {
      return key;
    }
    const int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    if (err != EEXIST) return core::Fail(core::ErrnoError("rename", shown_file, err));
  }
  return core::Fail(shown_file + " could not be read or made");
}

namespace {

constexpr std::string_view kAnswersFolder = "answers";

// The question becomes part of a file name. Without "/" and "." it cannot lead out of the folder
// or blur the dots that file() puts between the parts.
bool plainQuestion(std::string_view q) {
  return !q.empty() && q.size() <= 64 &&
         q.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") ==
             std::string_view::npos;
}

}  // namespace

std::string Answers::file(const Folder& folder, std::string_view question) const {
  return FolderName(folder) + "." + std::string(question) + ".json";
}

// nullopt covers both a question never answered and an answer that cannot be read, so a failure
// never passes for yes or no.
std::optional<bool> Answers::Get(const std::string& workspace, std::string_view question) const {
  if (!plainQuestion(question)) return std::nullopt;
  // Uses FolderOf() and not MarkFolder(): asking must not write into the workspace, and a folder
  // without identity can have no kept answer.
  auto folder = FolderOf(workspace);
  if (!folder || !Identified(*folder)) return std::nullopt;
  const std::string name = file(*folder, question);
  if (app_dir_.empty()) {
    std::lock_guard lock(mu_);
    auto it = in_memory_.find(name);
    if (it == in_memory_.end()) return std::nullopt;
    return it->second;
  }
  const std::string shown = core::JoinPath(app_dir_, kAnswersFolder);
  auto dir = core::OpenDirBelowToRead(app_dir_, kAnswersFolder);
  if (!dir) return std::nullopt;
  if (auto ours = core::RefuseUnlessOursAt(dir->get(), shown, core::OwnPlace::kFolder); !ours) {
    core::Logf("quendal: the answers about folders are not read: {}", ours.error().message());
    return std::nullopt;
  }
  auto text = core::ReadFileBelowAt(dir->get(), name, shown);
  if (!text) {
    // A missing file is the normal case of a question not answered yet, so it is not logged.
    if (!text.error().Is(core::kNotExist)) {
      core::Logf("quendal: the answer about {}: {}", workspace, text.error().message());
    }
    return std::nullopt;
  }
  auto j = jsonutil::Parse(*text);
  if (!j) return std::nullopt;
  const jsonutil::Json* answer = jsonutil::Find(*j, "answer");
  // Only a JSON true or false counts; 1 or "true" is no answer.
  if (!answer || !answer->is_boolean()) return std::nullopt;
  return answer->get<bool>();
}

core::Status Answers::Set(const std::string& workspace, std::string_view question, bool answer) {
  if (!plainQuestion(question)) return core::Fail("no such question: " + std::string(question));
  // The folder is marked if need be, because Get() finds an answer by identity alone. This holds
  // for answers kept in memory too.
  auto folder = MarkFolder(workspace);
  if (!folder) {
    return core::Fail(folder.error().Wrap(
        "the answer about " + workspace +
        " is not kept: its file system keeps no birth time and the folder could not be marked, "
        "so a folder made later at its place could not be told from it"));
  }
  const std::string name = file(*folder, question);
  std::lock_guard lock(mu_);
  if (app_dir_.empty()) {
    in_memory_[name] = answer;
    return {};
  }
  const std::string shown = core::JoinPath(app_dir_, kAnswersFolder);
  core::Fd dir = TRY(core::MakeDirBelow(app_dir_, kAnswersFolder, 0700));
  TRY(core::RefuseUnlessOursAt(dir.get(), shown, core::OwnPlace::kFolder));
  // The path is for whoever reads the file; the name is the identity.
  const std::string text = jsonutil::MarshalFile(
      jsonutil::Object().Put("workspace", workspace).Put("answer", answer).Build());
  return core::WriteFileAt(dir.get(), name, text, 0600, nullptr, core::JoinPath(shown, name));
}

namespace {

// Whether `what` and `why` were logged by this process already.
bool SaidOnce(std::string_view what, std::string_view why) {
  // Shared by LogInert() and LogOlderCopy(): a pair logged through one is not logged again through
  // the other.
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mu);
  std::string key = std::string(what) + "\n" + std::string(why);
  if (said.contains(key)) return true;
  // A bound: a folder of very many such records is logged in part.
  if (said.size() >= 4096) return true;
  // Remembers the pair as a side effect, so the caller has to log when this returns false.
  said.insert(std::move(key));
  return false;
}

}  // namespace

// `why` completes the sentence after "so it", so it must be a verb phrase such as "does not run".
void LogInert(std::string_view what, std::string_view why) {
  if (SaidOnce(what, why)) return;
  core::Logf("{} {} and is left alone: nothing here proves it is this program's own, so it {}",
             what, kCameWithFolder, why);
}

// Here `why` stands between "so it" and "without the user's word" and must read well with both.
void LogOlderCopy(std::string_view what, std::string_view why) {
  if (SaidOnce(what, why)) return;
  core::Logf(
      "{} is an older copy of a record of this program's (put back from a checkout, a pull or a "
      "backup): what it says has run or moved on since, so it {} without the user's word",
      what, why);
}

}  // namespace provenance
