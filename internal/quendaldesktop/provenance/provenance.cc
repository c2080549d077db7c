#include "internal/quendaldesktop/provenance/provenance.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "internal/shared/core/files.h"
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

std::string proofInput(std::string_view kind, const Folder& folder, std::string_view id,
                       std::string_view content) {
  std::string in = "quendal proof 1\n";
  addPart(in, kind);
  addPart(in, std::to_string(folder.dev) + ":" + std::to_string(folder.ino));
  addPart(in, id);
  addPart(in, content);
  return in;
}

}  // namespace

core::Result<Folder> FolderOf(const std::string& path) {
  struct stat st;
  if (path.empty()) return core::Fail("no folder named");
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::ErrnoError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return core::Fail(path + " is not a folder");
  return Folder{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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
  const std::string want = Make(kind, id, content);
  if (want.size() != proof.size()) return false;
  return CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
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

void LogInert(std::string_view what, std::string_view why) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mu);
    std::string key = std::string(what) + "\n" + std::string(why);
    if (said.contains(key)) return;
    // A bound: a folder of very many such records is logged in part.
    if (said.size() >= 4096) return;
    said.insert(std::move(key));
  }
  core::Logf("{} {} and is left alone: nothing here proves it is this program's own, so it {}",
             what, kCameWithFolder, why);
}

}  // namespace provenance
