// The list route's reply as a store keeps it between lists: in a file of its
// own that no name reaches, made in the threads folder (its pages are the
// kernel's to keep in memory or write out, like any file's), or in memory
// where no such file can be made. However many threads there are, the
// process holds none of it. A reply is written once, from pieces of text and
// spans of an earlier reply, so a list after one thread changed copies the
// others in the kernel without looking at their records; any number of
// senders read it at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace docs {

using ReplySink = std::function<core::Status(std::string_view)>;

class KeptReply {
 public:
  size_t size() const { return size_; }
  bool InFile() const { return static_cast<bool>(file_); }
  // Hands the whole reply to `sink`, in order, in pieces; the first failure
  // (the sink's or a read's) ends it.
  core::Status Send(const ReplySink& sink) const;
  // The whole reply as text.
  core::Result<std::string> Text() const;
  // Appends the bytes [at, at + len) to `out`.
  core::Status ReadAt(size_t at, size_t len, std::string& out) const;

 private:
  friend class KeptReplyWriter;
  core::Fd file_;
  std::string text_;  // when not in a file
  size_t size_ = 0;
};

// Writes one KeptReply from start to end.
class KeptReplyWriter {
 public:
  // The file is made in the open folder `dir`; -1, or a folder where no
  // file without a name can be made, keeps the reply in memory.
  explicit KeptReplyWriter(int dir);
  ~KeptReplyWriter();
  KeptReplyWriter(const KeptReplyWriter&) = delete;
  KeptReplyWriter& operator=(const KeptReplyWriter&) = delete;

  bool InFile() const { return static_cast<bool>(out_.file_); }
  // The bytes written so far.
  size_t size() const { return size_; }
  void Append(std::string_view text);
  // Appends the bytes [at, at + len) of `from`; spans that follow each
  // other in `from` are copied in one piece.
  void Copy(const KeptReply& from, size_t at, size_t len);
  // The reply; the first failure to write it, when there was one.
  core::Result<KeptReply> Finish();

 private:
  void flushText();
  void flushCopy();
  void fail(core::Error err);

  KeptReply out_;
  size_t size_ = 0;
  size_t file_end_ = 0;  // what the file holds so far
  std::string buf_;      // text not written to the file yet
  const KeptReply* copy_from_ = nullptr;
  size_t copy_at_ = 0, copy_len_ = 0;  // the span not copied yet
  std::unique_ptr<core::Error> failed_;
};

}  // namespace docs
