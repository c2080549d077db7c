// What agent resolution needs of the installed models: the model file that
// serves an agent profile. The App plugs in the installed-models manager;
// tests plug in tables of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace quendaldesktop {
namespace models {
class Manager;
}

namespace runsetup {

class InstalledModels {
 public:
  virtual ~InstalledModels() = default;
  // The path of the installed model file for a profile's name and model, or
  // the no-match error (NoInstalledModelError).
  virtual core::Result<std::string> ResolveForAgent(std::string_view name,
                                                    std::string_view model) = 0;
};

// "no installed model matches %q — download or register it on the Models
// page", naming the model, or the name when the model is blank.
core::Error NoInstalledModelError(std::string_view name, std::string_view model);

// A lookup that matches nothing.
std::shared_ptr<InstalledModels> NoInstalledModels();

// The lookup of the installed-models manager (ResolveForAgent); its failure
// comes back unchanged.
std::shared_ptr<InstalledModels> ManagerInstalledModels(std::shared_ptr<models::Manager> manager);

}  // namespace runsetup
}  // namespace quendaldesktop
