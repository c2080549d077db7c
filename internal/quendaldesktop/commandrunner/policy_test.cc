/*
 * Checks the command policy with tables of name, arguments and expected result. The functions are
 * pure, so no files or processes are involved. The tables pin the edges where a small change in
 * trimming, quoting or word matching would alter which commands are asked about.
 */
#include "internal/quendaldesktop/commandrunner/policy.h"

#include <gtest/gtest.h>

namespace commandrunner {
namespace {

using Args = std::vector<std::string>;

// Only the name is trimmed. Blanks within arguments and empty arguments survive, so {" a ", ""}
// gives two blanks before the "a" and two after it.
TEST(Policy, Fingerprint) {
  EXPECT_EQ(Fingerprint(" npm ", {"run", "test"}), "npm run test");
  EXPECT_EQ(Fingerprint("npm", {"run test"}), "npm run test");
  EXPECT_EQ(Fingerprint("npm", {" a ", ""}), "npm  a  ");
  EXPECT_EQ(Fingerprint("make", {}), "make");
}

// The line break in the "go" case must come out as a backslash and an "n", which keeps the prompt
// on one line. The name is trimmed before the quoting test, so the tab after "rm" causes no
// quotes.
TEST(Policy, DisplayCommandShowsArgumentBoundaries) {
  struct Case {
    std::string name;
    Args args;
    std::string want;
  } cases[] = {
      {"npm", {"run", "test"}, "npm run test"},
      {"npm", {"run test"}, R"(npm "run test")"},
      {"git", {"commit", "-m", "it's"}, R"(git commit -m "it's")"},
      {"make", {""}, R"(make "")"},
      {"go", {"a\nrm -rf /"}, R"(go "a\nrm -rf /")"},
      {"go", {"caf\xc3\xa9"}, "go caf\xc3\xa9"},
      {" rm\t", {}, "rm"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayCommand(c.name, c.args), c.want) << c.want;
}

// The false cases are near misses: "removed" and "drop-db" only contain a listed word, "--soft" is
// not a hard reset, and reset with --hard counts for git alone.
TEST(Policy, IsDestructive) {
  struct Case {
    std::string name;
    Args args;
    bool want;
  } cases[] = {
      {"git", {"reset", "--hard", "HEAD"}, true},
      {"git", {"clean", "-fd"}, true},
      {"RM", {"file.txt"}, true},
      {"rmdir", {"x"}, true},
      {"shred", {}, true},
      {"unlink", {"a"}, true},
      {"npm", {"uninstall", "x"}, true},
      {"make", {"DROP"}, true},
      {"docker", {"system", "prune"}, true},
      {"go", {"run", ".", "delete"}, true},
      {"npm", {"run", "wipe me"}, true},  // words split at blanks inside arguments too
      {"make", {"W\xc4\xb0PE"}, true},    // Unicode lower case: U+0130 becomes "i"
      {"make", {"drop-db"}, false},
      {"git", {"reset", "--soft", "HEAD"}, false},
      {"git", {"reset", "x--hard"}, false},
      {"go", {"reset", "--hard"}, false},
      {"npm", {"run", "removed"}, false},
      {"git", {"status"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDestructive(c.name, c.args), c.want) << Fingerprint(c.name, c.args);
  }
}

TEST(Policy, NeedsApproval) {
  Policy p;
  // The second entry is both trusted and destructive, which shows that trust is not consulted for
  // such a command.
  p.trusted = {"npm run test", "npm uninstall left-pad"};
  struct Case {
    std::string name;
    Args args;
    bool want;
  } cases[] = {
      {"npm", {"run", "test"}, false},
      {"npm", {"run test"}, false},  // same fingerprint
      {"npm", {"run", "test", "--watch"}, true},
      {"npm", {"uninstall", "left-pad"}, true},  // destructive: trust does not help
      {"go", {"test"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.NeedsApproval(c.name, c.args), c.want) << Fingerprint(c.name, c.args);
  }
  // The same cases run again, so the switch is seen to override both reasons to ask: an unknown
  // fingerprint and a destructive command.
  p.allow_all = true;
  for (const auto& c : cases) EXPECT_FALSE(p.NeedsApproval(c.name, c.args));
  EXPECT_FALSE(p.NeedsApproval("rm", {"-rf", "/"}));
}

}  // namespace
}  // namespace commandrunner
