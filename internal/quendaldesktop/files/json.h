// JSON forms of the browser's records, for the HTTP handlers and the agent
// tools. Kept apart from browser.h so the JSON library stays out of it.
#pragma once

#include <chrono>
#include <memory>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/types.h"
#include "internal/shared/jsonutil/json.h"

namespace files {

jsonutil::Json ToJson(const TreeItem& v);
// The folder listing's reply, {"items": items, "path": path}, exactly as
// jsonutil::Marshal writes it: written out directly, since
// a tree of values costs an allocation per member and the page asks for
// listings often.
std::string ListReply(const std::vector<TreeItem>& items, std::string_view path);
// ListReply(List(dir), path) written straight from the folder's entries,
// without the items in between: a folder of thousands of entries costs its
// reply and little more.
core::Result<std::string> ListReplyOf(const Browser& fb, std::string_view dir,
                                      std::string_view path);
// The same, kept: the reply made for a folder is handed out again, shared,
// while the folder is the one it was made of with the same stamp (an entry
// made, removed or renamed in a folder moves its stamp). A folder changed
// just before it was listed, within what its file system's times can tell
// apart (core::StampSettled: whole seconds on some, two on FAT), is not
// trusted to show a later change in its stamp: its reply is not kept. The
// browser keeps the replies of the
// folders listed last (kKeptListings, within kKeptListingBytes).
inline constexpr size_t kKeptListings = 8;
inline constexpr size_t kKeptListingBytes = size_t{8} << 20;
inline constexpr std::chrono::milliseconds kListingSettleTime{100};
core::Result<std::shared_ptr<const std::string>> KeptListReply(const Browser& fb,
                                                               std::string_view dir,
                                                               std::string_view path);
jsonutil::Json ToJson(const Preview& v);
jsonutil::Json ToJson(const SearchRequest& v);
jsonutil::Json ToJson(const SearchMatch& v);
jsonutil::Json ToJson(const SearchResponse& v);
jsonutil::Json ToJson(const ReplaceRequest& v);
jsonutil::Json ToJson(const ReplaceResponse& v);
jsonutil::Json ToJson(const ReplaceFilePreview& v);
jsonutil::Json ToJson(const FileMatch& v);

core::Status FromJson(const jsonutil::Json& j, SearchRequest& v);
core::Status FromJson(const jsonutil::Json& j, ReplaceRequest& v);

}  // namespace files
