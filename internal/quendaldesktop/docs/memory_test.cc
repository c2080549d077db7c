/*
 * Checks the digest and its text helpers on records built in memory. Small threads are compared
 * with the whole expected text, so a changed heading, order or blank line shows; larger ones are
 * searched for fragments. Expected digests end without a newline, since BuildThreadMemory trims
 * its result.
 */
#include "internal/quendaldesktop/docs/memory.h"

#include <gtest/gtest.h>

namespace docs {
namespace {

const std::string kOpening =
    "# Thread memory\n"
    "This thread is happening inside Zorvak Tidewell. Use this as compact session memory, not as a "
    "substitute for reading files.\n";

Message User(std::string content, std::string kind = "") {
  return Message{.role = "user", .content = std::move(content), .kind = std::move(kind)};
}
Message Assistant(std::string content, std::string kind = "", std::vector<ToolStep> steps = {}) {
  return Message{.role = "assistant",
                 .content = std::move(content),
                 .kind = std::move(kind),
                 .tool_steps = std::move(steps)};
}
ToolStep Ok(std::string path) { return ToolStep{.tool = "write_file", .path = path, .ok = true}; }
// Leaves ok at its default; the sections test needs that to be false, as it expects secret.txt to
// be absent.
ToolStep Failed(std::string path) { return ToolStep{.tool = "read_file", .path = path}; }

TEST(ThreadMemory, NewAndEmptyThreads) {
  Session s;
  s.goal = "Fix the parser";
  s.status = "created";
  s.messages = {User("Fix the parser")};
  EXPECT_EQ(BuildThreadMemory(s), kOpening +
                                      "\n## Goal\n- Fix the parser\n"
                                      "\n## Latest user intent\n- Fix the parser\n"
                                      "\n## Session state\n- status: created");
  std::string bare = kOpening;
  // With no section after it, the opening loses its final newline to the last trim.
  bare.pop_back();
  EXPECT_EQ(BuildThreadMemory(Session{}), bare);
}

TEST(ThreadMemory, SectionsPickTheRightMessages) {
  Session s;
  s.goal = "  Port\nthe   build  ";
  s.status = "running";
  // Read from the bottom up: the error, goal and subtask replies fill the three outcome places, so
  // "wrote files", which has tool steps, no longer gets in. "File not found" has no steps and
  // gives no outcome, but its text makes it a retry note.
  s.messages = {
      User("Source tree — git review", "seed"),  // seed: never an intent
      User("first wish"),                        // pushed out by three newer intents
      Assistant("plain chat reply"),             // no tool steps, ordinary kind: no outcome
      Assistant("wrote files", "progress",
                {Ok("src/b.go"), Failed("secret.txt"), Ok(" src/a.go "), Ok("src/b.go")}),
      Assistant("Subtask one", "subtask_done"),
      User("second   wish\n"),
      Assistant("File not found: cfg.yaml"),
      Assistant("Goal reached", "goal_done"),
      User("third wish"),
      Assistant("Tests broke", " error "),
      User("second wish"),
  };
  EXPECT_EQ(BuildThreadMemory(s),
            kOpening +
                "\n## Goal\n- Port the build\n"
                // The three newest intents, oldest first, repeats dropped.
                "\n## Latest user intent\n- second wish\n- third wish\n"
                "\n## Confirmed outcomes\n- Finished subtask: Subtask one\n"
                "- Finished goal: Goal reached\n- Latest failure state: Tests broke\n"
                "\n## Confirmed paths touched in this thread\n- src/a.go\n- src/b.go\n"
                "\n## Avoid repeating these mistakes\n- File not found: cfg.yaml\n"
                "\n## Session state\n- status: running");
}

TEST(ThreadMemory, PathsStopAtEightAndSort) {
  Session s;
  // Ten paths, one to a message, two more than maxThreadPathItems allows: a.go and b.go are the
  // oldest and drop out.
  for (char c = 'a'; c <= 'j'; ++c) {
    s.messages.push_back(Assistant("edit", "", {Ok(std::string(1, c) + ".go")}));
  }
  std::string memory = BuildThreadMemory(s);
  // Newest first: j..c are the eight kept, listed in byte order.
  EXPECT_NE(memory.find("## Confirmed paths touched in this thread\n- c.go\n- d.go\n"),
            std::string::npos)
      << memory;
  EXPECT_EQ(memory.find("- b.go"), std::string::npos);
  EXPECT_NE(memory.find("- j.go"), std::string::npos);
}

TEST(ThreadMemory, CutRules) {
  struct Case {
    std::string name;
    std::string text;
    size_t n;
    std::string line;   // clampLine
    std::string block;  // clampBlock
  };
  const std::string b300(300, 'x');
  // "ab   cd" at 4 shows how the two differ: clampLine first collapses to "ab cd" and keeps "ab
  // c", clampBlock keeps "ab" with two blanks, then trims them. Each é takes two bytes, so a cut
  // at 3 splits the second one.
  const Case cases[] = {
      {"short", "  a \n b  ", 10, "a b", "a \n b"},
      {"exact", "abc", 3, "abc", "abc"},
      {"over", "abcd", 3, "abc…", "abc…"},
      {"no limit", "a  b", 0, "a b", "a  b"},
      {"block trims after cut", "ab   cd", 4, "ab c…", "ab…"},
      {"goal of 301 bytes", b300 + "y", 300, b300 + "…", b300 + "…"},
      // Byte cuts may split a character; the JSON writer repairs it.
      {"byte cut", "ééé", 3, "é\xC3…", "é\xC3…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampLine(c.text, c.n), c.line) << c.name;
    EXPECT_EQ(clampBlock(c.text, c.n), c.block) << c.name;
  }

  Session s;
  s.goal = b300 + "yz";
  EXPECT_NE(BuildThreadMemory(s).find("\n## Goal\n- " + b300 + "…"), std::string::npos);

  // The whole memory is cut at 2200 bytes, trimmed again, then marked.
  Session big;
  // The eight newest paths have 206 bytes each, the three intents 223 after clamping: over 2300
  // together, so the cut falls before the status. The digit is byte 220, the last one kept, and
  // makes the intents distinct.
  for (int i = 0; i < 40; ++i) {
    big.messages.push_back(
        Assistant("step", "", {Ok("dir/" + std::string(200, 'a' + i % 26) + std::to_string(i))}));
    big.messages.push_back(User(std::string(219, 'u') + std::to_string(i % 10) + " tail"));
  }
  big.status = "running";
  std::string memory = BuildThreadMemory(big);
  ASSERT_TRUE(memory.ends_with("…"));
  // An upper bound of 2203 bytes, not an exact size: the trim after the cut may drop white space
  // before the mark is added.
  EXPECT_LE(memory.size(), MaxThreadMemoryChars + std::string("…").size());
  EXPECT_EQ(memory.find("## Session state"), std::string::npos);
}

TEST(ThreadMemory, DedupePreserveOrder) {
  // " a" and "a " are one item once trimmed, and it keeps the place of the first.
  EXPECT_EQ(dedupePreserveOrder({" a", "b", "a ", "", "  ", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace docs
