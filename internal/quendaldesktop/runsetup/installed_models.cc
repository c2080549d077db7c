/*
 * Finds the model file for an agent profile behind one interface with two implementations. One
 * asks the installed-models manager and keeps just the path of what it finds; the other matches
 * nothing and answers with the shared no-match error. The factories at the end choose between
 * them, and a null manager gets the empty lookup, so callers receive a usable object either way.
 */
#include "internal/quendaldesktop/runsetup/installed_models.h"

#include "internal/quendaldesktop/models/manager.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::runsetup {
namespace {

class NoModels final : public InstalledModels {
 public:
  core::Result<std::string> ResolveForAgent(std::string_view name,
                                            std::string_view model) override {
    return std::unexpected(NoInstalledModelError(name, model));
  }
};

class ManagerModels final : public InstalledModels {
 public:
  explicit ManagerModels(std::shared_ptr<models::Manager> m) : manager_(std::move(m)) {}
  core::Result<std::string> ResolveForAgent(std::string_view name,
                                            std::string_view model) override {
    // TRY returns the manager's error from here as it is, so its own message reaches the caller.
    auto found = TRY(manager_->ResolveForAgent(std::string(name), std::string(model)));
    return found.path;
  }

 private:
  std::shared_ptr<models::Manager> manager_;
};

}  // namespace

core::Error NoInstalledModelError(std::string_view name, std::string_view model) {
  // The same label as the models manager's own no-match error: trimmed.
  std::string_view m = core::TrimSpace(model);
  // A model of blanks alone counts as none and gives way to the name.
  std::string_view wanted = m.empty() ? core::TrimSpace(name) : m;
  return core::Error("no installed model matches " + core::GoQuote(wanted) +
                     " — download or register it on the Models page");
}

std::shared_ptr<InstalledModels> NoInstalledModels() { return std::make_shared<NoModels>(); }

std::shared_ptr<InstalledModels> ManagerInstalledModels(std::shared_ptr<models::Manager> manager) {
  if (!manager) return NoInstalledModels();
  return std::make_shared<ManagerModels>(std::move(manager));
}

}  // namespace quendaldesktop::runsetup
