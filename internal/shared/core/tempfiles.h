// The temporary names of whole-file writes: ".<name>.tmp-<8 hex digits>"
// in the folder of the file they replace. A write names its new file so
// only for the moment of the rename (files.h, WriteFileAt), and removes the
// name on every failure it sees; nothing sweeps such names for their form,
// since a name proves nothing about who made the file. A process killed in
// that moment leaves the file: the recorder below, when the program set
// one, holds what each write named, so that the next start can remove
// exactly those files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// A fresh temporary name for replacing the file `name`.
std::string AtomicTempName(std::string_view name);

// A fresh temporary path beside `path`.
std::string AtomicTempPath(const std::string& path);

// `digits` random lower-case hex digits (at most 16), for a name that only
// has to be unlikely to collide.
std::string TempSuffix(size_t digits);

// Told of every temporary name a whole-file write gives, while the name
// exists. Called from any thread.
class TempNameRecorder {
 public:
  virtual ~TempNameRecorder() = default;
  // The file open as `fd` has, or is about to get, the name `name` in the
  // open folder `dir`; gives a token for Done.
  virtual uint64_t Naming(int dir, int fd, std::string_view name) = 0;
  // That name is gone again (renamed over the file it replaces, or removed).
  virtual void Done(uint64_t token) = 0;
};

// The process's recorder (none by default). Set once at start, before any
// write, to one that lives as long as the process; tests may set none again.
void SetTempNameRecorder(TempNameRecorder* recorder);
TempNameRecorder* CurrentTempNameRecorder();

}  // namespace core
