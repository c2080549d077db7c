// The one gateway through which the explorer, the agent's workspace tools
// and the skills touch the open workspace as files: listing, preview,
// writes, folders, renames, deletions, content search and replace, and the
// file finder. Every path is workspace-relative and confined to the root,
// symbolic links included, before any file-system call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/files/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace files {

inline constexpr size_t kPreviewBytes = 1048576;
inline constexpr std::string_view kTruncationNote = "\n… (truncated at 1 MB)";

// Time and size limits of search, replace and find-files; tests lower them.
struct Limits {
  std::chrono::milliseconds rg_search_timeout{10000};
  std::chrono::milliseconds walk_timeout{10000};
  int walk_max_files = 5000;
  int64_t walk_max_file_bytes = 1048576;
  std::chrono::milliseconds rg_find_timeout{5000};
  int find_max_files = 8000;
  size_t rg_max_line = 64 * 1024;
  int workers = 0;  // threads of the own walk; 0 picks from the machine (at most 8)
};

class Browser {
 public:
  // `root` is the absolute path of the workspace folder.
  explicit Browser(std::string root, Limits limits = {});

  const std::string& root() const { return root_; }
  const Limits& limits() const { return limits_; }

  // A path as a caller typed it, cleaned and relative to the root ("" for
  // the root itself).
  core::Result<std::string> NormalizePath(std::string_view path) const;

  // Folders first, then files, each by name in byte order.
  core::Result<std::vector<TreeItem>> List(std::string_view dir) const;
  // What List makes its items of: the folder's path relative to the root
  // ("" for the root) and its entries. EachListed goes through the items
  // List gives, in its order, without making them: `path` is the item's
  // path, valid until the next call.
  struct Folder {
    std::string prefix;
    core::FileStamp stamp;  // of the folder, as opened, before its entries were read
    bool read = false;      // `names` were read (see ListFolder)
    DirNames names;
  };
  // With `unless`, the entries are read only when the folder's stamp differs.
  // `opened`, when given, is called with the folder opened, before its
  // entries are read.
  core::Result<Folder> ListFolder(std::string_view dir, const core::FileStamp* unless = nullptr,
                                  const std::function<void(int fd)>& opened = nullptr) const;
  // The replies of the listing route kept for folders listed lately
  // (json.h); shared by copies of the browser.
  struct KeptListings;
  KeptListings& kept_listings() const { return *kept_listings_; }
  static void EachListed(
      const Folder& folder,
      const std::function<void(std::string_view path, std::string_view name, bool is_dir)>& fn);
  core::Result<TreeItem> Info(std::string_view path) const;
  // Blocked, missing, folder and binary paths are previews, not failures. A
  // file that begins with a private key is blocked too, whatever its name.
  core::Result<Preview> Read(std::string_view path) const;
  // The writes go through safepath::Root's one way of writing below the
  // workspace: links followed only while they stay inside, and nothing
  // written, made, moved or removed in a git folder of any repository.
  //
  // Replaces the file atomically (creating it with mode 0644, or keeping the
  // mode it had). Never creates a parent folder. Gives where the text went
  // when the path went through a link ("" when it did not). `other_names`,
  // when given, receives how many other names (hard links) the file had:
  // the write gave this name a file of its own, and they keep the old text.
  core::Result<std::string> Write(std::string_view path, std::string_view content,
                                  int* other_names = nullptr) const;
  core::Status Mkdir(std::string_view path) const;
  core::Status Rename(std::string_view from, std::string_view to) const;
  core::Status Delete(std::string_view path) const;

  // Content search through rg when it is on PATH, else through the own walk.
  core::Result<SearchResponse> Search(const core::ContextPtr& ctx, const SearchRequest& req) const;
  // The new content of every file a replacement would change (own walk
  // only); writes nothing.
  core::Result<ReplacePreview> PreviewReplaceAll(const core::ContextPtr& ctx,
                                                 const ReplaceRequest& req) const;
  // Writes what PreviewReplaceAll computed, file by file, each only over
  // the very version its new content was made from (checked right before
  // it is renamed into place): a file saved by another program meanwhile
  // stops the replacement there, and the error names it. The caller holds
  // the workspace's changes lock (no keep or undo runs meanwhile).
  core::Result<ReplaceResponse> ReplaceAll(const core::ContextPtr& ctx,
                                           const ReplaceRequest& req) const;

  // Files whose name or path holds the query, best first. A blank query
  // gives nullopt (no list at all).
  core::Result<std::optional<std::vector<FileMatch>>> FindFiles(const core::ContextPtr& ctx,
                                                                std::string_view query, int limit,
                                                                std::string_view start) const;

 private:
  // Write; with `read`, only over that version.
  core::Result<std::string> writeKnown(std::string_view path, std::string_view content,
                                       const core::FileStamp* read, int* other_names) const;

  std::string root_;
  Limits limits_;
  std::shared_ptr<KeptListings> kept_listings_;
};

// Made where the listing's replies are written (json.cc).
std::shared_ptr<Browser::KeptListings> NewKeptListings();

}  // namespace files
