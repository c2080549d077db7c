// The "content" of one message on the wire: a plain string, or a list of
// text and image parts when the message carries images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/jsonutil/json.h"

namespace chat {

jsonutil::Json MessageWireContent(std::string_view text, const std::vector<std::string>& images);

}  // namespace chat
