// Test helpers that pin the engine of search and find-files through PATH:
// the rg engine runs when rg is on it, the own walk when it is not.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace files {

enum class Engine { kOwnWalk, kRG };

inline const char* EngineName(Engine e) { return e == Engine::kRG ? "rg" : "own walk"; }

inline bool HaveRG() { return core::IsRegularFile("/usr/bin/rg"); }

// PATH for one engine while the object lives.
class PinEngine {
 public:
  explicit PinEngine(Engine e)
      : env_("PATH", e == Engine::kRG ? std::string("/usr/bin") : empty_.path()) {}

 private:
  testutil::TempDir empty_;
  testutil::ScopedEnv env_;
};

// PATH holding only a fake rg with the given shell body.
class FakeRG {
 public:
  explicit FakeRG(const std::string& body)
      : script_(testutil::WriteScript(dir_.path() + "/rg", body)), env_("PATH", dir_.path()) {}
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }

 private:
  testutil::TempDir dir_;
  std::string script_;
  testutil::ScopedEnv env_;
};

}  // namespace files
