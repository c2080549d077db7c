// The JSON form of core::FileOrigin, for the records of what the program
// made: {"device": n, "inode": n, "born": n}. Found by jsonutil's Encode
// and Decode (a map of them by path or name, say).
#pragma once

#include <map>
#include <string>

#include "internal/shared/core/filestamp.h"
#include "internal/shared/jsonutil/json.h"

namespace core {

jsonutil::Json ToJson(const FileOrigin& o);
Status FromJson(const jsonutil::Json& j, FileOrigin& o);

}  // namespace core

namespace jsonutil {

// A record of what the program made, by path or name.
using Origins = std::map<std::string, core::FileOrigin>;

// The record kept in the file `rel` below `base`, read by core's read rule;
// empty when it is missing, reached through a link or cannot be read (then
// nothing counts as made by the program).
Origins ReadOriginsBelow(const std::string& base, std::string_view rel);

}  // namespace jsonutil
