// Real repositories in temporary folders, with git isolated from the user's
// configuration and an explicit identity.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {

// git isolated from the user's and the system's configuration, with an
// explicit identity, for as long as it lives.
class IsolatedGit {
 public:
  IsolatedGit() {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_NAME", "Test Author"},
             {"GIT_AUTHOR_EMAIL", "author@example.test"},
             {"GIT_COMMITTER_NAME", "Test Committer"},
             {"GIT_COMMITTER_EMAIL", "committer@example.test"}}) {
      env_.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    }
  }

 private:
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

class GitTest : public ::testing::Test {
 protected:
  core::ContextPtr ctx() const { return core::Context::Background(); }

  // A repository with one commit holding `files` (relative path, content).
  std::string InitRepo(const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& files = {
                           {"README.md", "hello\n"}}) {
    std::string root = tmp_.Mkdir(dir);
    testutil::Sh("git init -q -b main && git config pull.rebase false", root);
    if (!files.empty()) {
      for (const auto& [rel, content] : files) tmp_.Write(dir + "/" + rel, content);
      Git(root, "add -A && git commit -qm initial");
    }
    return root;
  }

  // Adds the repository `src` to `root` as the submodule `name`, commits
  // that, stages a newer commit of it and deinitialises it: only its
  // repository under .git/modules/ is left, which git still enters to diff
  // the staged commit. Gives that repository.
  std::string KeepOnlyUnderModules(const std::string& root, const std::string& name,
                                   const std::string& src, const std::string& file) {
    Git(root, "-c protocol.file.allow=always submodule add -q " + src + " " + name +
                  " >/dev/null 2>&1 && git commit -qm " + name);
    Git(root + "/" + name, "commit -q --allow-empty -m newer && echo newer >> " + file +
                               " && git commit -qam newer-file");
    Git(root, "add " + name + " && git submodule deinit -q -f " + name + " && rmdir " + name);
    return root + "/.git/modules/" + name;
  }

  // Runs "git <args>" in `root` for fixture setup.
  std::string Git(const std::string& root, const std::string& args) {
    return testutil::Sh("git " + args, root);
  }

  testutil::TempDir tmp_;

 private:
  IsolatedGit isolated_;
};

}  // namespace gitstore
