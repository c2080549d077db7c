// The temporary files of WriteFileAtomic: ".<name>.tmp-<8 hex digits>" in
// the folder of the file they replace. A process killed between create and
// rename leaves one behind; RemoveStaleTempFiles clears them at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// A fresh temporary path beside `path`.
std::string AtomicTempPath(const std::string& path);

// True when a file name has the form of our temporary files.
bool IsAtomicTempName(std::string_view name);

class OwnRoot;

// Removes regular files under `root` (and its subfolders; links are not
// followed) whose names have that form and which were last changed more
// than `age` ago, so that a write in progress is never touched. Returns how
// many were removed.
size_t RemoveStaleTempFiles(const OwnRoot& root, std::chrono::seconds age);

}  // namespace core
