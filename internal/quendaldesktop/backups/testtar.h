// Tests only: small tar archives built entry by entry.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace backups::testing {

// Input for one MakeTar entry. The defaults give a regular file with mode 0644; a non-empty `link`
// makes it a symbolic link unless `hard` is set.
struct Entry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK ...
  std::string link;          // symlink target, or hard link target when hard
  bool hard = false;
  unsigned perm = 0644;
  // A sparse entry: this full size, with `data` at offset 0 and a hole after.
  int64_t sparse_size = 0;
};

inline std::string MakeTar(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Rounding the last block to one byte means no padding, so the string ends with the archive's
  // own bytes and isn't filled up to a full output block.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ent = archive_entry_new();
    archive_entry_set_pathname(ent, e.name.c_str());
    archive_entry_set_filetype(ent, e.type);
    archive_entry_set_perm(ent, e.perm);
    // `hard` decides first because both kinds of link share the `link` field.
    if (e.hard) {
      archive_entry_set_hardlink(ent, e.link.c_str());
    } else if (!e.link.empty()) {
      archive_entry_set_symlink(ent, e.link.c_str());
    }
    // Links and folders carry no content, so their header says 0 even when `data` is set.
    archive_entry_set_size(ent, e.type == AE_IFREG && !e.hard ? e.data.size() : 0);
    // Replaces the size set above. With sparse_size 1000 and data "abc" the header says 1000, with
    // one data region at bytes 0 to 2 and a hole after it.
    if (e.sparse_size > 0) {
      archive_entry_set_size(ent, e.sparse_size);
      archive_entry_sparse_add_entry(ent, 0, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, ent);
    if (e.type == AE_IFREG && !e.hard && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ent);
  }
  // Closing writes the end of the archive through the callback, so `out` is complete only from
  // here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Listed {
  std::string name;
  unsigned type;
  unsigned perm;
  std::string data;
};

// Reads an archive back as MakeTar's counterpart. The first header result other than ARCHIVE_OK
// ends the list, so a damaged archive gives the entries before the damage and no error.
inline std::vector<Listed> ListTar(const std::string& data) {
  std::vector<Listed> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, data.data(), data.size());
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed l{archive_entry_pathname(e), archive_entry_filetype(e), archive_entry_perm(e), ""};
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) l.data.append(buf, n);
    out.push_back(std::move(l));
  }
  archive_read_free(a);
  return out;
}

}  // namespace backups::testing
