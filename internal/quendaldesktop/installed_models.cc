/*
 * Provides a resolver that holds no models and answers every request with the error built by
 * NoInstalledModelError.
 */
#include "internal/quendaldesktop/installed_models.h"

#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

class NoModels final : public InstalledModels {
 public:
  core::Result<std::string> ResolveForAgent(std::string_view name,
                                            std::string_view model) override {
    return std::unexpected(NoInstalledModelError(name, model));
  }
};

}  // namespace

core::Error NoInstalledModelError(std::string_view name, std::string_view model) {
  // A blank model falls back to the name: "coder" with model "  " reports "coder". Trimming is
  // just for the test; the chosen text is quoted as given.
  std::string_view wanted = core::TrimSpace(model).empty() ? name : model;
  return core::Error("no installed model matches " + core::GoQuote(wanted) +
                     " — download or register it on the Models page");
}

std::shared_ptr<InstalledModels> NoInstalledModels() { return std::make_shared<NoModels>(); }

}  // namespace quendaldesktop
