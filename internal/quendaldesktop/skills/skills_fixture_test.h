// A workspace in a temporary folder with its browser and pending-change
// store, and a runner of the built-in skills over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/skills/framework.h"
#include "internal/shared/testutil/testutil.h"

namespace skills {

inline constexpr std::string_view kThread = "thread-1";

class SkillsTest : public ::testing::Test {
 protected:
  SkillsTest()
      : browser_(std::make_shared<files::Browser>(tmp_.path())),
        store_(changes::NewStore(tmp_.Sub(".quendal/sessions"), tmp_.path(), tmp_.Sub(".app"))),
        runner_(NewRunner()) {}

  // An env over the workspace; `edit` adds the change store and the thread.
  Env MakeEnv(Args args, bool edit = true) const {
    Env env;
    env.ctx = core::Context::Background();
    env.files = browser_;
    env.workspace = tmp_.path();
    env.args = std::move(args);
    if (edit) {
      env.changes = store_;
      env.session_id = std::string(kThread);
    }
    return env;
  }

  std::pair<Result, core::Status> Run(std::string_view skill, Args args, bool edit = true) {
    Env env = MakeEnv(std::move(args), edit);
    auto out = runner_.Execute(&env, skill);
    last_proposals_ = env.proposals;
    last_output_ = env.output;
    return out;
  }

  // Runs a skill that must succeed and gives its message.
  std::string Ok(std::string_view skill, Args args, bool edit = true) {
    auto [r, st] = Run(skill, std::move(args), edit);
    EXPECT_TRUE(st) << skill << ": " << (st ? "" : st.error().message());
    return r.message;
  }

  // Runs a skill that must fail and gives its error text.
  std::string Err(std::string_view skill, Args args, bool edit = true) {
    auto [r, st] = Run(skill, std::move(args), edit);
    EXPECT_FALSE(st) << skill << " succeeded: " << r.message;
    return st ? "" : st.error().message();
  }

  // The files of the thread's pending set: path to (change type, after).
  std::map<std::string, std::pair<std::string, std::string>> Pending() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto sets = store_->List(core::Context::Background(), kThread);
    EXPECT_TRUE(sets);
    if (!sets) return out;
    for (const auto& s : *sets) {
      if (s.status != changes::kStatusPending) continue;
      for (const auto& f : s.files) out[f.path] = {f.change_type, f.after};
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::shared_ptr<files::Browser> browser_;
  std::shared_ptr<changes::Store> store_;
  Runner runner_;
  std::vector<changes::Proposal> last_proposals_;
  std::string last_output_;
};

}  // namespace skills
