// Native choosers and "reveal in file manager", through the desktop's own
// programs (zenity or kdialog; the FileManager1 bus service or xdg-open).
#pragma once

#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace quendaldesktop {

struct DialogResult {
  std::string path;
  bool supported = false;
  core::Status status;
};

DialogResult chooseFolderDialog(const core::ContextPtr& ctx);
DialogResult chooseGGUFFileDialog(const core::ContextPtr& ctx);
core::Status revealInFinder(const core::ContextPtr& ctx, const std::string& path);

}  // namespace quendaldesktop
