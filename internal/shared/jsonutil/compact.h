// The compact form of JSON text that is already encoded, without decoding
// it: for replies made from texts kept in their indented (file) form.
#pragma once

#include <string>
#include <string_view>

namespace jsonutil {

// Appends `text` without the white space between its tokens. `text` is JSON,
// or a run of it that starts and ends outside any string. The compact form
// of MarshalIndent's output is what Marshal writes for the same value.
void AppendCompact(std::string& out, std::string_view text);

}  // namespace jsonutil
