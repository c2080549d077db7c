// The Secret Service store over libsecret. glib stays inside this file.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "internal/quendaldesktop/agents/secrets.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace agents {
namespace {

// How long the start-up probe waits for a Secret Service to answer.
constexpr std::chrono::seconds kProbeTimeout{5};
constexpr const char* kAttribute = "profile-id";

const SecretSchema* Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.quendal.Desktop.AgentKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

core::Error TakeError(GError* err, std::string_view step) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return core::Error(std::string(step) + ": " + msg);
}

// Whether a session bus can be reached at all, so that glib is never asked
// to start one (which may hang or spawn helpers on a headless machine).
bool SessionBusConfigured() {
  auto addr = core::LookupEnv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && !core::TrimSpace(*addr).empty()) return true;
  auto runtime = core::LookupEnv("XDG_RUNTIME_DIR");
  return runtime && !runtime->empty() && core::PathExists(*runtime + "/bus");
}

class SecretServiceStore : public SecretStore {
 public:
  core::Result<std::optional<std::string>> Get(const std::string& id) override {
    GError* err = nullptr;
    gchar* secret =
        secret_password_lookup_sync(Schema(), nullptr, &err, kAttribute, id.c_str(), nullptr);
    if (err) return std::unexpected(TakeError(err, "read agent key from the Secret Service"));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  core::Status Set(const std::string& id, const std::string& secret) override {
    GError* err = nullptr;
    std::string label = "Quendal Desktop agent key " + id;
    secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                               nullptr, &err, kAttribute, id.c_str(), nullptr);
    if (err) return std::unexpected(TakeError(err, "store agent key in the Secret Service"));
    return {};
  }

  core::Status Delete(const std::string& id) override {
    GError* err = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &err, kAttribute, id.c_str(), nullptr);
    if (err) return std::unexpected(TakeError(err, "delete agent key from the Secret Service"));
    return {};
  }

  std::string Kind() const override { return "secret-service"; }
};

}  // namespace

core::Result<std::shared_ptr<SecretStore>> OpenSecretService() {
  if (!SessionBusConfigured()) return core::Fail("no session bus");
  // One lookup that the service must answer; cancelled when it takes too long.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kProbeTimeout, [&] { return finished; })) g_cancellable_cancel(cancel);
  });
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(Schema(), cancel, &err, kAttribute,
                                              "quendal-desktop-probe", nullptr);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancel);
  if (secret) secret_password_free(secret);
  if (err) return std::unexpected(TakeError(err, "Secret Service"));
  return std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>());
}

std::shared_ptr<SecretStore> OpenSecretStore(const std::string& app_dir) {
  auto service = OpenSecretService();
  if (service) {
    core::Logf("agent keys: kept in the Secret Service");
    return *service;
  }
  std::string path = core::JoinPath(app_dir, kSecretsFileName);
  core::Logf("agent keys: kept in {} (mode 0600; no Secret Service: {})", path,
             service.error().message());
  return std::make_shared<FileSecretStore>(path);
}

}  // namespace agents
