// Whether the thread preview may show a workspace file: the explorer's
// secret-path block list, asked for one workspace-relative path.
#pragma once

#include <string>
#include <string_view>

namespace quendaldesktop {

// The block reason, or "" when the path may be shown.
std::string previewBlockedReason(std::string_view rel);

}  // namespace quendaldesktop
