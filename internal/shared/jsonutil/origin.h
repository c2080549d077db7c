// The JSON form of core::FileOrigin, for the records of what the program
// made: {"device": n, "inode": n, "born": n}. Found by jsonutil's Encode
// and Decode (a map of them by path or name, say).
#pragma once

#include "internal/shared/core/filestamp.h"
#include "internal/shared/jsonutil/json.h"

namespace core {

jsonutil::Json ToJson(const FileOrigin& o);
Status FromJson(const jsonutil::Json& j, FileOrigin& o);

}  // namespace core
