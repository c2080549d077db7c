// The Secret Service store over libsecret. glib stays inside this file, and
// libsecret (with glib, gio and gobject behind it) is loaded at run time the
// first time the Secret Service is asked for (core/dynlib.h): a server that
// never needs it maps none of them.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/quendaldesktop/agents/secrets.h"
#include "internal/shared/core/dynlib.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace agents {
namespace {

// How long the first-use probe waits for a Secret Service to answer.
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

// The few calls the store makes, resolved from the loaded library.
struct LibSecret {
  decltype(&secret_password_lookup_sync) lookup;
  decltype(&secret_password_store_sync) store;
  decltype(&secret_password_clear_sync) clear;
  decltype(&secret_password_free) free_password;
  decltype(&g_error_free) error_free;
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  decltype(&g_object_unref) object_unref;
};

// The Secret Service client's functions, resolved once per library file.
core::Result<const LibSecret*> LoadLibSecret(const std::string& file) {
  static std::mutex mu;
  static std::map<std::string, LibSecret> loaded;
  std::lock_guard l(mu);
  if (auto it = loaded.find(file); it != loaded.end()) return &it->second;
  void* lib = TRY(core::OpenLibrary(file));
  auto resolved = [&]() -> core::Result<LibSecret> {
    LibSecret f{};
    TRY(core::ResolveFunction(lib, "secret_password_lookup_sync", f.lookup));
    TRY(core::ResolveFunction(lib, "secret_password_store_sync", f.store));
    TRY(core::ResolveFunction(lib, "secret_password_clear_sync", f.clear));
    TRY(core::ResolveFunction(lib, "secret_password_free", f.free_password));
    TRY(core::ResolveFunction(lib, "g_error_free", f.error_free));
    TRY(core::ResolveFunction(lib, "g_cancellable_new", f.cancellable_new));
    TRY(core::ResolveFunction(lib, "g_cancellable_cancel", f.cancellable_cancel));
    TRY(core::ResolveFunction(lib, "g_object_unref", f.object_unref));
    return f;
  }();
  if (!resolved) return std::unexpected(resolved.error().Wrap(file));
  return &loaded.emplace(file, *resolved).first->second;
}

core::Error TakeError(const LibSecret& lib, GError* err, std::string_view step) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) lib.error_free(err);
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
  explicit SecretServiceStore(const LibSecret& lib) : lib_(lib) {}

  core::Result<std::optional<std::string>> Get(const std::string& id) override {
    GError* err = nullptr;
    gchar* secret = lib_.lookup(Schema(), nullptr, &err, kAttribute, id.c_str(), nullptr);
    if (err) return std::unexpected(TakeError(lib_, err, "read agent key from the Secret Service"));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    lib_.free_password(secret);
    return std::optional<std::string>(std::move(out));
  }

  core::Status Set(const std::string& id, const std::string& secret) override {
    GError* err = nullptr;
    std::string label = "Quendal Desktop agent key " + id;
    lib_.store(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err,
               kAttribute, id.c_str(), nullptr);
    if (err) return std::unexpected(TakeError(lib_, err, "store agent key in the Secret Service"));
    return {};
  }

  core::Status Delete(const std::string& id) override {
    GError* err = nullptr;
    lib_.clear(Schema(), nullptr, &err, kAttribute, id.c_str(), nullptr);
    if (err) {
      return std::unexpected(TakeError(lib_, err, "delete agent key from the Secret Service"));
    }
    return {};
  }

  std::string Kind() const override { return "secret-service"; }

 private:
  const LibSecret& lib_;
};

// Opens the Secret Service or the file store the first time either is needed,
// so that start-up neither loads libsecret nor waits on the session bus.
class FirstUseSecretStore : public SecretStore {
 public:
  FirstUseSecretStore(std::string app_dir, std::string library)
      : app_dir_(std::move(app_dir)), library_(std::move(library)) {}

  core::Result<std::optional<std::string>> Get(const std::string& id) override {
    return Opened().Get(id);
  }
  core::Status Set(const std::string& id, const std::string& secret) override {
    return Opened().Set(id, secret);
  }
  core::Status Delete(const std::string& id) override { return Opened().Delete(id); }
  std::string Kind() const override { return Opened().Kind(); }
  std::string Path() const override { return Opened().Path(); }

 private:
  SecretStore& Opened() const {
    std::call_once(once_, [this] { store_ = OpenSecretStore(app_dir_, library_); });
    return *store_;
  }

  std::string app_dir_, library_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<SecretStore> store_;
};

}  // namespace

core::Result<std::shared_ptr<SecretStore>> OpenSecretService(const std::string& library) {
  if (!SessionBusConfigured()) return core::Fail("no session bus");
  const LibSecret* lib = TRY(LoadLibSecret(library));
  // One lookup that the service must answer; cancelled when it takes too long.
  GCancellable* cancel = lib->cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kProbeTimeout, [&] { return finished; })) {
      lib->cancellable_cancel(cancel);
    }
  });
  GError* err = nullptr;
  gchar* secret = lib->lookup(Schema(), cancel, &err, kAttribute, "quendal-desktop-probe", nullptr);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  lib->object_unref(cancel);
  if (secret) lib->free_password(secret);
  if (err) return std::unexpected(TakeError(*lib, err, "Secret Service"));
  return std::shared_ptr<SecretStore>(std::make_shared<SecretServiceStore>(*lib));
}

std::shared_ptr<SecretStore> OpenSecretStore(const std::string& app_dir,
                                             const std::string& library) {
  auto service = OpenSecretService(library);
  if (service) {
    core::Logf("agent keys: kept in the Secret Service");
    return *service;
  }
  std::string path = core::JoinPath(app_dir, kSecretsFileName);
  core::Logf("agent keys: kept in {} (mode 0600; no Secret Service: {})", path,
             service.error().message());
  return std::make_shared<FileSecretStore>(path);
}

std::shared_ptr<SecretStore> OpenSecretStoreOnFirstUse(const std::string& app_dir,
                                                       const std::string& library) {
  return std::make_shared<FirstUseSecretStore>(app_dir, library);
}

}  // namespace agents
