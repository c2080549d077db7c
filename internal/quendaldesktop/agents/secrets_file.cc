/*
 * Keeps agent keys as one JSON object of id to key, read whole on each call and written back whole
 * on a change. No keys are cached here, so an edit made to the file from outside shows at the next
 * call. The store's methods hold mu_ across read and write, so that one change can't undo another
 * made at the same time.
 */
#include <fcntl.h>

#include <cerrno>
#include <map>

#include "internal/quendaldesktop/agents/secrets.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace agents {
namespace {

using Secrets = std::map<std::string, std::string>;

// The keys as kept, from a file that is the user's alone: one another
// user owns, or others can read or write, is refused (as ssh refuses such
// a key file), never read.
core::Result<Secrets> ReadSecrets(const std::string& path) {
  Secrets secrets;
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // No file yet means no keys, which lets the first Set create it.
    if (errno == ENOENT) return secrets;
    return core::Fail(core::ErrnoError("open", path, errno));
  }
  // Checks the open descriptor, so the file checked is the one read below even if the path is
  // replaced meanwhile.
  TRY(core::RefuseUnlessOursAt(fd.get(), path, core::OwnPlace::kKeyFile));
  const std::string text = TRY(core::ReadAll(fd.get(), path));
  // An empty or blank file counts as no keys; the parser would reject it.
  if (core::TrimSpace(text).empty()) return secrets;
  auto doc = jsonutil::Parse(text);
  if (!doc) return std::unexpected(doc.error().Wrap("decode " + path));
  auto st = jsonutil::Decode(*doc, secrets);
  if (!st) return std::unexpected(st.error().Wrap("decode " + path));
  return secrets;
}

core::Status WriteSecrets(const std::string& path, const Secrets& secrets) {
  // The folder may be listed by others; the keys rely on the file's own 0600.
  TRY(core::MkdirAll(core::DirName(path), 0755));
  return jsonutil::WriteFile(path, jsonutil::Encode(secrets), 0600);
}

}  // namespace

// A failed read is dropped silently here; the store's own calls report it.
void HoldFileKeys(const std::string& app_dir) {
  auto kept = ReadSecrets(core::JoinPath(app_dir, kSecretsFileName));
  if (!kept) return;
  for (const auto& [id, key] : *kept) secrets::Hold(key);
}

// An unknown id gives an empty optional, not an error; an error means the file couldn't be read.
core::Result<std::optional<std::string>> FileSecretStore::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  Secrets secrets = TRY(ReadSecrets(path_));
  auto it = secrets.find(id);
  if (it == secrets.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// A failed read returns before the write, so a file that doesn't parse isn't replaced by one
// holding just this key.
core::Status FileSecretStore::Set(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mu_);
  Secrets secrets = TRY(ReadSecrets(path_));
  secrets[id] = secret;
  return WriteSecrets(path_, secrets);
}

core::Status FileSecretStore::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  Secrets secrets = TRY(ReadSecrets(path_));
  // Deleting an unknown id succeeds and leaves the file untouched.
  if (secrets.erase(id) == 0) return {};
  return WriteSecrets(path_, secrets);
}

}  // namespace agents
