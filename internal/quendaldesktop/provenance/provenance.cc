#include "internal/quendaldesktop/provenance/provenance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"
#include "internal/shared/core/uuid.h"

namespace provenance {
namespace {

constexpr std::string_view kKeyFolder = "provenance";
constexpr std::string_view kKeyFile = "proof.key";

// Each part with its length in front, so that no two lists of parts give
// the same text.
void addPart(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// What a proof is made over: the folder by its identity's name. Earlier
// proofs named it by device and inode; they still hold (`earlier`).
std::string proofInput(std::string_view kind, const Folder& folder, std::string_view id,
                       std::string_view content, bool earlier = false) {
  std::string in = earlier ? "quendal proof 1\n" : "quendal proof 2\n";
  addPart(in, kind);
  addPart(in, earlier ? std::to_string(folder.device) + ":" + std::to_string(folder.inode)
                      : FolderName(folder));
  addPart(in, id);
  addPart(in, content);
  return in;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(uint64_t v) { return fmt::format("{:x}", v); }

}  // namespace

core::Result<Folder> FolderOf(const std::string& path) {
  if (path.empty()) return core::Fail("no folder named");
  core::Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR) return core::Fail(path + " is not a folder");
    return core::Fail(core::ErrnoError("open", path, errno));
  }
  auto origin = core::OriginOf(fd.get());
  if (!origin) return core::Fail(core::ErrnoError("stat", path, errno));
  return *origin;
}

bool SameFolder(const Folder& a, const Folder& b) {
  if (a.born != 0 && b.born != 0) return a.inode == b.inode && a.born == b.born;
  return a.device == b.device && a.inode == b.inode;
}

std::string FolderName(const Folder& folder) {
  if (folder.born != 0) {
    return "i" + hex(folder.inode) + "-b" + hex(static_cast<uint64_t>(folder.born));
  }
  return "d" + hex(folder.device) + "-i" + hex(folder.inode);
}

std::string PathRecordsName(const std::string& workspace) {
  return core::SHA256Hex(core::RealOrCleanPath(core::CleanPath(workspace))).substr(0, 32);
}

std::string RecordsName(const std::string& workspace) {
  auto folder = FolderOf(workspace);
  if (!folder) return PathRecordsName(workspace);
  return FolderName(*folder);
}

core::Status AdoptEarlier(const std::string& store, std::string_view earlier,
                          std::string_view name) {
  if (earlier.empty() || name.empty() || earlier == name) return {};
  auto root = core::OwnRoot::Open(store);
  if (!root) {
    if (root.error().Is(core::kNotExist)) return {};
    return std::unexpected(root.error());
  }
  const std::string from(earlier), to(name);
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
  if (!old_dir || !new_dir) {
    core::Logf("quendal: {} is left where it is: {} is there already", root->Shown(from),
               root->Shown(to));
    return {};
  }
  std::vector<std::string> left;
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

std::shared_ptr<const Key> Key::Ephemeral() {
  static const std::shared_ptr<const Key> key = std::make_shared<const Key>(core::RandomBytes(32));
  return key;
}

std::string Key::Mac(std::string_view data) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Proofs Proofs::Of(std::shared_ptr<const Key> key, const std::string& path) {
  if (!key) return {};
  auto folder = FolderOf(path);
  if (!folder) return {};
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
  if (sameText(Make(kind, id, content), proof)) return true;
  return sameText(
      core::HexEncode(key_->Mac(proofInput(kind, folder_, id, content, /*earlier=*/true))), proof);
}

std::string QuestionKey(std::string_view kind, std::string_view id, std::string_view content) {
  std::string in = "quendal question 1\n";
  addPart(in, kind);
  addPart(in, id);
  addPart(in, content);
  return core::SHA256Hex(in);
}

core::Result<std::string> LoadOrMakeKey(const std::string& app_dir, std::string_view folder,
                                        std::string_view file, size_t bytes) {
  if (app_dir.empty()) return core::Fail("no application folder to keep the key in");
  const std::string shown = core::JoinPath(app_dir, folder);
  const std::string shown_file = core::JoinPath(shown, file);
  core::Fd dir = TRY(core::MakeDirBelow(app_dir, folder, 0700));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto text = core::ReadFileBelowAt(dir.get(), file, shown);
    if (text) {
      std::string key(core::TrimSpace(*text));
      if (key.size() != 2 * bytes ||
          key.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return core::Fail(shown_file +
                          " is damaged: nothing the program proved with it counts as its own "
                          "until it is removed");
      }
      return key;
    }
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

// Whether `what` and `why` were logged by this process already.
bool SaidOnce(std::string_view what, std::string_view why) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mu);
  std::string key = std::string(what) + "\n" + std::string(why);
  if (said.contains(key)) return true;
  // A bound: a folder of very many such records is logged in part.
  if (said.size() >= 4096) return true;
  said.insert(std::move(key));
  return false;
}

}  // namespace

void LogInert(std::string_view what, std::string_view why) {
  if (SaidOnce(what, why)) return;
  core::Logf("{} {} and is left alone: nothing here proves it is this program's own, so it {}",
             what, kCameWithFolder, why);
}

void LogOlderCopy(std::string_view what, std::string_view why) {
  if (SaidOnce(what, why)) return;
  core::Logf(
      "{} is an older copy of a record of this program's (put back from a checkout, a pull or a "
      "backup): what it says has run or moved on since, so it {} without the user's word",
      what, why);
}

}  // namespace provenance
