// A workspace in a temporary folder with its pending-change store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace changes {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(tmp_.Sub(".quendal/sessions"), tmp_.path(), tmp_.Sub(".app")) {}

  std::string Ws(const std::string& rel) const { return tmp_.Sub(rel); }
  std::string Read(const std::string& rel) const { return testutil::ReadFileOrEmpty(Ws(rel)); }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(Ws(rel).c_str(), &st) == 0;
  }
  unsigned Mode(const std::string& rel) const {
    struct stat st;
    if (::stat(Ws(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string ChangesPath(const std::string& id) const {
    return tmp_.Sub(".quendal/sessions/" + id + "/changes.json");
  }
  std::string ChangesFile(const std::string& id) const {
    return testutil::ReadFileOrEmpty(ChangesPath(id));
  }
  jsonutil::Json ChangesJson(const std::string& id) const {
    auto j = jsonutil::Parse(ChangesFile(id));
    return j ? *j : jsonutil::Json();
  }
  void WriteSets(const std::string& id, const std::vector<PendingChangeSet>& sets) {
    ASSERT_TRUE(core::MkdirAll(core::DirName(ChangesPath(id))));
    ASSERT_TRUE(jsonutil::WriteFile(ChangesPath(id), jsonutil::Encode(sets)));
  }
  PendingChangeSet Record(const std::string& id, const std::vector<Proposal>& proposals) {
    auto r = store_.RecordEdits(ctx_, id, proposals);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : PendingChangeSet{};
  }
  std::vector<PendingChangeSet> Raw(const std::string& id) {
    std::vector<PendingChangeSet> out;
    EXPECT_TRUE(jsonutil::Unmarshal(ChangesFile(id), out));
    return out;
  }
  static std::vector<std::string> Paths(const PendingChangeSet& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) out.push_back(f.path);
    return out;
  }

  testutil::TempDir tmp_;
  Store store_;
  core::ContextPtr ctx_ = core::Context::Background();
};

}  // namespace changes
