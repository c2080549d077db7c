/*
 * Runs EnvironWith over a table of extra entries, on top of two variables set in the test process.
 * Only the entries under one key are compared, so the rest of the environment does not matter.
 */
#include "internal/shared/core/environ.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The entries of `env` whose key is `key`, in order.
std::vector<std::string> EntriesOf(const std::vector<std::string>& env, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& kv : env) {
    // Cut at the first "=", so "QD_ENVIRON_C=a=b" has the key QD_ENVIRON_C and the value a=b.
    if (kv.substr(0, kv.find('=')) == key) out.push_back(kv);
  }
  return out;
}

TEST(EnvironTest, EnvironWithPutsExtraEntriesOnTop) {
  Setenv("QD_ENVIRON_A", "inherited");
  Setenv("QD_ENVIRON_B", "kept");
  // Unset, so that what a case finds under this key comes from its extra entries alone.
  Unsetenv("QD_ENVIRON_C");
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string key;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"inherited kept", {}, "QD_ENVIRON_B", {"QD_ENVIRON_B=kept"}},
      {"extra overrides inherited", {"QD_ENVIRON_A=mine"}, "QD_ENVIRON_A", {"QD_ENVIRON_A=mine"}},
      {"later extra wins",
       {"QD_ENVIRON_C=1", "QD_ENVIRON_C=2"},
       "QD_ENVIRON_C",
       {"QD_ENVIRON_C=2"}},
      {"empty value overrides", {"QD_ENVIRON_A="}, "QD_ENVIRON_A", {"QD_ENVIRON_A="}},
      {"value holding =", {"QD_ENVIRON_C=a=b"}, "QD_ENVIRON_C", {"QD_ENVIRON_C=a=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = EnvironWith(c.extra);
    EXPECT_EQ(EntriesOf(env, c.key), c.want);
    // No case names this key in its extra entries, so it must come through each time, and just
    // once.
    EXPECT_EQ(EntriesOf(env, "QD_ENVIRON_B"), std::vector<std::string>{"QD_ENVIRON_B=kept"});
  }
  Unsetenv("QD_ENVIRON_A");
  Unsetenv("QD_ENVIRON_B");
}

}  // namespace
}  // namespace core
