/*
 * Gathers a reply from text and from spans of earlier replies, then reads it back by position,
 * from an unnamed file or from memory. The writer holds back at most one run of text and one later
 * span, and each is flushed before anything that must follow it, so bytes land in call order.
 * Failures while writing are remembered, and Finish reports the first.
 */
#include "internal/quendaldesktop/docs/kept_reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace docs {
namespace {

// What one read hands a sender, and the text a writer gathers before it
// writes: large enough that a reply of tens of megabytes takes a few dozen
// system calls.
constexpr size_t kPiece = size_t{1} << 20;

// Reads at a given position and leaves the descriptor's own offset alone, so senders can share one
// file without moving each other's place.
core::Status PReadFull(int fd, char* into, size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = ::pread(fd, into, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", "kept list reply", errno));
    if (n == 0) return core::Fail("read kept list reply: shorter than written");
    into += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

core::Status PWriteFull(int fd, const char* from, size_t len, off_t at) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, from, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail(core::ErrnoError("write", "kept list reply", errno));
    from += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return {};
}

}  // namespace

core::Status KeptReply::ReadAt(size_t at, size_t len, std::string& out) const {
  // Testing `at` first keeps the subtraction from wrapping. With size_ 10, at 9 and len 2, 2 > 1
  // fails; at 10 with len 0 passes.
  if (at > size_ || len > size_ - at) return core::Fail("read kept list reply: out of range");
  if (!file_) {
    out.append(text_, at, len);
    return {};
  }
  const size_t start = out.size();
  out.resize(start + len);
  auto st = PReadFull(file_.get(), out.data() + start, len, static_cast<off_t>(at));
  // On failure `out` gets back its earlier length, so the caller sees no half-read bytes.
  if (!st) out.resize(start);
  return st;
}

core::Status KeptReply::Send(const ReplySink& sink) const {
  if (!file_) return sink(text_);
  auto buf = std::make_unique_for_overwrite<char[]>(std::min(kPiece, std::max<size_t>(size_, 1)));
  for (size_t at = 0; at < size_;) {
    const size_t n = std::min(kPiece, size_ - at);
    TRY(PReadFull(file_.get(), buf.get(), n, static_cast<off_t>(at)));
    TRY(sink(std::string_view(buf.get(), n)));
    at += n;
  }
  return {};
}

core::Result<std::string> KeptReply::Text() const {
  std::string out;
  TRY(ReadAt(0, size_, out));
  return out;
}

KeptReplyWriter::KeptReplyWriter(int dir) {
  if (dir >= 0) {
    // No name ever reaches it: nothing is left behind, whatever ends the
    // program.
    out_.file_ = core::Fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  }
  if (InFile()) buf_.reserve(kPiece);
}

KeptReplyWriter::~KeptReplyWriter() = default;

void KeptReplyWriter::fail(core::Error err) {
  // Later failures are dropped: the first one is what Finish returns.
  if (!failed_) failed_ = std::make_unique<core::Error>(std::move(err));
}

void KeptReplyWriter::Append(std::string_view text) {
  if (copy_from_) flushCopy();
  size_ += text.size();
  if (!InFile()) {
    out_.text_ += text;
    return;
  }
  buf_ += text;
  if (buf_.size() >= kPiece) flushText();
}

// Only notes the span; the bytes are read at a later flush, so `from` must stay alive and in place
// until then.
void KeptReplyWriter::Copy(const KeptReply& from, size_t at, size_t len) {
  if (len == 0) return;
  // Spans (2, 10) and (12, 100000) join, as 2 + 10 is 12, into one of 100010 bytes from 2.
  if (copy_from_ == &from && copy_at_ + copy_len_ == at) {
    copy_len_ += len;
  } else {
    if (copy_from_) flushCopy();
    copy_from_ = &from;
    copy_at_ = at;
    copy_len_ = len;
  }
  size_ += len;
}

void KeptReplyWriter::flushText() {
  if (buf_.empty() || failed_) {
    buf_.clear();
    return;
  }
  auto st = PWriteFull(out_.file_.get(), buf_.data(), buf_.size(), static_cast<off_t>(file_end_));
  if (!st) fail(st.error());
  file_end_ += buf_.size();
  buf_.clear();
}

void KeptReplyWriter::flushCopy() {
  const KeptReply& from = *copy_from_;
  size_t at = copy_at_, len = copy_len_;
  copy_from_ = nullptr;
  copy_len_ = 0;
  if (failed_) return;
  if (!InFile()) {
    if (auto st = from.ReadAt(at, len, out_.text_); !st) fail(st.error());
    return;
  }
  // Text still in the buffer was appended before this span, so it must take its place in the file
  // first.
  flushText();
  off_t to = static_cast<off_t>(file_end_);
  file_end_ += len;
  // In the kernel, from one file to the other; piece by piece where it
  // cannot.
  if (from.InFile()) {
    off_t in = static_cast<off_t>(at);
    while (len > 0) {
      ssize_t n = ::copy_file_range(from.file_.get(), &in, out_.file_.get(), &to, len, 0);
      if (n < 0 && errno == EINTR) continue;
      // An error or an early end is not a failure yet: `in` and `to` have moved past what was
      // copied, and the loop below carries on from there.
      if (n <= 0) break;
      len -= static_cast<size_t>(n);
    }
    at = static_cast<size_t>(in);
  }
  std::string piece;
  while (len > 0 && !failed_) {
    const size_t n = std::min(kPiece, len);
    piece.clear();
    if (auto st = from.ReadAt(at, n, piece); !st) return fail(st.error());
    if (auto st = PWriteFull(out_.file_.get(), piece.data(), n, to); !st) return fail(st.error());
    at += n;
    to += static_cast<off_t>(n);
    len -= n;
  }
}

core::Result<KeptReply> KeptReplyWriter::Finish() {
  // The span goes first because flushing it also writes the text before it. The reply is then
  // moved out, so the writer is spent.
  if (copy_from_) flushCopy();
  if (InFile()) flushText();
  if (failed_) return core::Fail(*failed_);
  out_.size_ = size_;
  return std::move(out_);
}

}  // namespace docs
