// The file-backed settings store. It keeps the document in memory after the
// first successful read and hands every caller its own copy. One store
// serves the whole process: a second store on the same file would keep a
// copy that no longer matches the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace config {

class Store {
 public:
  virtual ~Store() = default;
  // A copy of the document.
  virtual core::Result<Config> Load(const core::ContextPtr& ctx) = 0;
  virtual std::string Path() const = 0;
  // Writes the whole document.
  virtual core::Status Save(const core::ContextPtr& ctx, const Config& cfg) = 0;
  // Load, change and save; an error from `change` saves nothing. Returns the
  // saved document. Stores that can, hold their lock across the cycle.
  virtual core::Result<Config> Update(const core::ContextPtr& ctx,
                                      const std::function<core::Status(Config&)>& change);
};

class FileStore final : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // A missing or zero-byte file gives the defaults (the file is not
  // created); keys present in the file replace the defaults. A read or
  // decoding error is returned and nothing is cached, so the next call tries
  // the file again.
  core::Result<Config> Load(const core::ContextPtr& ctx) override;
  std::string Path() const override { return path_; }
  // Creates the folder (0755) when missing and replaces the file (0600)
  // atomically; only a successful write replaces the in-memory copy.
  core::Status Save(const core::ContextPtr& ctx, const Config& cfg) override;

  // Load, change and save under one hold of the lock, so that concurrent
  // read-modify-write cycles never lose each other's changes. An error from
  // `change` leaves file and copy untouched. Returns the saved document.
  core::Result<Config> Update(const core::ContextPtr& ctx,
                              const std::function<core::Status(Config&)>& change) override;

  // Names the document in memory: 0 before the first successful read, then a
  // number no other document of any store had. A caller may keep what it
  // derived from the document for as long as this stays the same, without
  // taking the lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  core::Result<Config> LoadLocked();
  core::Status SaveLocked(const Config& cfg);

  std::mutex mu_;
  const std::string path_;
  Config cached_;
  bool loaded_ = false;
  std::atomic<uint64_t> generation_{0};
};

std::shared_ptr<FileStore> NewFileStore(std::string path);

}  // namespace config
