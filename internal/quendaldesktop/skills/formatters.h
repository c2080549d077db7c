// The formatters and validators of the toolchain skills. A formatter gives
// the new text and whether it differs from the old; on an error the caller
// keeps the old text.
#pragma once

#include <string_view>

#include "internal/quendaldesktop/skills/framework.h"

namespace skills {

// The Go source as gofmt (found on PATH, run as a child) writes it; a syntax
// error is gofmt's message, a missing gofmt "gofmt not found".
core::Result<TransformResult> formatGoSource(const core::ContextPtr& ctx, std::string_view text);

// One JSON value written again with two-space indentation, object members in
// byte order of their keys and a final line feed. Numbers keep the exact
// text they had; strings use Go's escapes ("<", ">", "&", U+2028 and U+2029
// as \u escapes, invalid UTF-8 as U+FFFD).
core::Result<TransformResult> formatJSON(std::string_view text);
// One JSON value whose numbers all fit a double.
core::Status validateJSON(std::string_view text);

// The first document of the stream parses.
core::Status validateYAML(std::string_view text);
// Every document written again with two-space indentation, comments kept;
// documents after the first begin with "---".
core::Result<TransformResult> formatYAML(std::string_view text);

}  // namespace skills
