// Where agent API keys are kept: the desktop's Secret Service through
// libsecret when one answers, else a 0600 file in the application directory.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/shared/core/error.h"

namespace agents {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret kept for an id; nullopt when there is none.
  virtual core::Result<std::optional<std::string>> Get(const std::string& id) = 0;
  virtual core::Status Set(const std::string& id, const std::string& secret) = 0;
  // Removing a missing item is no error.
  virtual core::Status Delete(const std::string& id) = 0;
  // "secret-service" or "file".
  virtual std::string Kind() const = 0;
  // The file the keys are kept in; "" for the Secret Service.
  virtual std::string Path() const { return ""; }
};

// File name of the fallback store inside the application directory.
inline constexpr const char* kSecretsFileName = "agent-keys.json";
// The Secret Service client library, loaded when the service is first asked
// for; without it the keys go to the file.
inline constexpr const char* kLibSecretFile = "libsecret-1.so.0";

// A JSON object {id: secret} in one file, rewritten whole with mode 0600.
class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::string path) : path_(std::move(path)) {}
  core::Result<std::optional<std::string>> Get(const std::string& id) override;
  core::Status Set(const std::string& id, const std::string& secret) override;
  core::Status Delete(const std::string& id) override;
  std::string Kind() const override { return "file"; }
  std::string Path() const override { return path_; }
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

// Holds (secrets::Hold) every key the fallback file in `app_dir` keeps,
// also one kept for no profile, so that the masker knows it from start-up
// without asking the Secret Service.
void HoldFileKeys(const std::string& app_dir);

// The Secret Service store, or an error when no Secret Service answers
// (no session bus, no client library, no service, or no answer within a few
// seconds).
core::Result<std::shared_ptr<SecretStore>> OpenSecretService(
    const std::string& library = kLibSecretFile);

// The Secret Service when it answers, else the file store in `app_dir`. Logs
// which one holds the keys.
std::shared_ptr<SecretStore> OpenSecretStore(const std::string& app_dir,
                                             const std::string& library = kLibSecretFile);

// The same choice, made when the store is first used rather than now.
std::shared_ptr<SecretStore> OpenSecretStoreOnFirstUse(const std::string& app_dir,
                                                       const std::string& library = kLibSecretFile);

}  // namespace agents
