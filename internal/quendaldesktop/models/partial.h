// The files the program writes into the models folder before they get their
// names: a download's "<file>.partial" and a copy's
// "<file>.copy-<hex>.partial". Each is made under a free name (never over an
// existing file), locked while it is written, and recorded in a folder of
// the application's own until it is placed or discarded. The models folder
// is the user's, so a name there proves nothing: a start after a crash
// removes the recorded files that no living process holds, each only while
// it is still the file recorded, and nothing else.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace quendaldesktop::models {

class Partial {
 public:
  // Creates the first free name of `name_at(0)`, `name_at(1)`, ... (up to
  // `tries` names, file names in `dir`), locks it and records it in the
  // folder `records`.
  static core::Result<Partial> Make(const std::string& records, const std::string& dir,
                                    const std::function<std::string(int)>& name_at, int tries);
  Partial(Partial&& o) noexcept;
  Partial& operator=(Partial&&) = delete;
  Partial(const Partial&) = delete;
  // Discards it unless it was kept.
  ~Partial();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The file was moved to `path` (its place in the models folder).
  void MovedTo(std::string path) { path_ = std::move(path); }
  // The file has its place and its entry: it is no longer a partial file.
  void Keep();
  // Removes the file where it is now (while it is still this one) and its
  // record.
  void Discard();

 private:
  Partial(std::string path, core::Fd fd, std::string record)
      : path_(std::move(path)), fd_(std::move(fd)), record_(std::move(record)) {}
  void dropRecord();

  std::string path_;
  core::Fd fd_;         // open and locked while it is written
  std::string record_;  // its record; "" once dropped
};

// Removes the partial files recorded in `records` that no living process
// holds (their downloads or copies ended with their process); gives their
// names, sorted. Records of files that are gone, or whose name now holds
// another file, are dropped without touching anything.
std::vector<std::string> RemoveStalePartials(const std::string& records);

}  // namespace quendaldesktop::models
