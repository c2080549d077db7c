/*
 * Runs the store against real files in a temporary folder and checks returned records, exact error
 * texts and the JSON on disk. The store tests share a fixture that gives each of them a fresh,
 * empty store; the prompt table needs none. Within a test the steps build on each other: ids
 * returned by create calls feed later lookups, patches and deletes, so reordering steps changes
 * what is asserted. The last test drives one store from several threads.
 */
#include "internal/quendaldesktop/modelforge/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/shared/core/uuid.h"
#include "internal/shared/testutil/testutil.h"

namespace modelforge {
namespace {

// Turns success into "" so that one EXPECT_EQ checks both the outcome and the message.
template <typename T>
std::string Err(const core::Result<T>& r) {
  return r ? "" : r.error().message();
}
std::string Err(const core::Status& st) { return st ? "" : st.error().message(); }

class StoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: the path is computed from it and the store takes that path.
  // Destruction runs in reverse, so the folder outlives the store.
  testutil::TempDir dir_;
  std::string forge_ = dir_.Sub("app/model-forge");
  Store store_{forge_};

  std::string File(std::string_view name) {
    return testutil::ReadFileOrEmpty(forge_ + "/" + std::string(name));
  }
};

TEST_F(StoreTest, PersonalitiesRoundTrip) {
  EXPECT_EQ(Err(store_.CreatePersonality(Personality{.name = "  "})),
            "personality name is required");
  // A refused create must leave no trace, not even the folder. The list call after it then shows
  // that a missing file reads as an empty list, not as an error.
  EXPECT_FALSE(std::filesystem::exists(forge_));
  auto none = store_.ListPersonalities();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The id and both times are decoys: the store has to replace them with its own.
  Personality sent{.id = "mine",
                   .name = "Coach",
                   .role = "a coach",
                   .rules = {"be brief"},
                   .tags = {"t"},
                   .created_at = "x",
                   .updated_at = "y"};
  auto p = store_.CreatePersonality(sent);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(core::IsUUIDv4(p->id));
  EXPECT_EQ(p->created_at, p->updated_at);
  EXPECT_NE(p->created_at, "x");
  // Pins the file byte for byte: two-space indent, key order and final newline. An empty system
  // prompt is written as "", while the unset tone gets no key at all.
  EXPECT_EQ(File("personalities.json"),
            "[\n  {\n    \"id\": \"" + p->id +
                "\",\n    \"name\": \"Coach\",\n    \"role\": \"a coach\",\n    \"rules\": [\n"
                "      \"be brief\"\n    ],\n    \"systemPrompt\": \"\",\n    \"tags\": [\n"
                "      \"t\"\n    ],\n    \"createdAt\": \"" +
                p->created_at + "\",\n    \"updatedAt\": \"" + p->updated_at + "\"\n  }\n]\n");
  auto second = store_.CreatePersonality(Personality{.name = "Second"});
  ASSERT_TRUE(second);

  // An update replaces the record but keeps id and creation time.
  auto up = store_.UpdatePersonality(
      p->id, Personality{.id = "other", .name = "Coach 2", .created_at = "1999-01-01T00:00:00Z"});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->id, p->id);
  EXPECT_EQ(up->created_at, p->created_at);
  // The role was absent from the update, so it is cleared; a personality update does not merge.
  EXPECT_EQ(up->role, "");
  EXPECT_EQ(store_.GetPersonality(p->id)->name, "Coach 2");
  // Both the id and the name are bad here, and the unknown id is reported, which fixes the order
  // of the two checks.
  EXPECT_EQ(Err(store_.UpdatePersonality("nope", Personality{.name = ""})),
            "personality not found");
  EXPECT_EQ(Err(store_.UpdatePersonality(p->id, Personality{.name = " "})),
            "personality name is required");

  // An updated record keeps its position, so the first one created still leads the list.
  auto list = store_.ListPersonalities();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Coach 2");
  EXPECT_EQ((*list)[1].name, "Second");

  EXPECT_EQ(Err(store_.DeletePersonality(p->id)), "");
  EXPECT_EQ(Err(store_.DeletePersonality(p->id)), "personality not found");
  EXPECT_EQ(Err(store_.GetPersonality(p->id)), "personality not found");
  // Ids are matched exactly: one leading space makes an existing id miss.
  EXPECT_EQ(Err(store_.GetPersonality(" " + second->id)), "personality not found");
}

// A non-blank system prompt is trimmed and replaces everything else; a blank one counts as unset.
// Otherwise the sentences for role, tone and rules are joined, skipping empty parts. The name
// stands in only when there is no role: role "R" with name "N" gives "You are R.", name "N" alone
// "You are N."
TEST(EffectiveSystemPromptTest, Table) {
  struct Case {
    Personality p;
    std::string want;
  } cases[] = {
      {{.name = "N", .role = "R", .tone = "T", .rules = {"A", "B"}},
       "You are R. Your tone is T. Rules: A; B."},
      {{.name = "N", .role = "R", .system_prompt = "  Be kind.  "}, "Be kind."},
      {{.name = "N"}, "You are N."},
      {{.tone = "T"}, "Your tone is T."},
      {{.rules = {"only"}}, "Rules: only."},
      {{.system_prompt = " \n "}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.EffectiveSystemPrompt(), c.want);
}

TEST_F(StoreTest, DatasetsAndExamples) {
  EXPECT_EQ(Err(store_.CreateDataset(" ", "", {})), "dataset name is required");
  auto d = store_.CreateDataset("Chats", "", {});
  ASSERT_TRUE(d);
  EXPECT_NE(File("datasets.json").find("\"examples\": []"), std::string::npos);

  EXPECT_EQ(Err(store_.AddExample(d->id, DatasetExample{})), "example needs at least one message");
  EXPECT_EQ(Err(store_.AddExample("nope", DatasetExample{.messages = {{"user", "x"}}})),
            "dataset not found");
  // The sent id is replaced, the whole header value is masked but the closing quote survives, and
  // a message with empty content is accepted.
  auto added = store_.AddExample(
      d->id, DatasetExample{.id = "sent",
                            .messages = {{"user", "curl -H 'Authorization: Bearer abcdefgh1234'"},
                                         {"tool", ""}},
                            .tags = {"a"}});
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_EQ(added->examples.size(), 1u);
  const DatasetExample& e = added->examples[0];
  EXPECT_TRUE(core::IsUUIDv4(e.id));
  EXPECT_EQ(e.messages[0].content, "curl -H 'Authorization: ••••'");
  EXPECT_EQ(e.messages[1].role, "tool");
  EXPECT_EQ(e.tags, std::vector<std::string>{"a"});
  // Reads the dataset back, since masking only the returned copy would leave the secret on disk.
  EXPECT_EQ(store_.GetDataset(d->id)->examples[0].messages[0].content,
            "curl -H 'Authorization: ••••'");

  auto views = store_.ListDatasets();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  // The view holds a count instead of the examples and omits the empty personality id. Its update
  // time is the one AddExample returned.
  EXPECT_EQ(jsonutil::Marshal(ToJson((*views)[0])),
            R"({"id":")" + d->id + R"(","name":"Chats","examplesCount":1,"createdAt":")" +
                d->created_at + R"(","updatedAt":")" + added->updated_at + R"("})");

  EXPECT_EQ(Err(store_.DeleteExample(d->id, "nope")), "example not found");
  auto removed = store_.DeleteExample(d->id, e.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->examples.empty());
  EXPECT_EQ(Err(store_.GetDataset("nope")), "dataset not found");
}

TEST_F(StoreTest, TrainingJobs) {
  // The first case breaks both rules and gets the name error, so the name is checked first.
  // Methods are case-sensitive: "LoRA" is refused, "lora" passes below.
  struct Bad {
    TrainingJob job;
    std::string error;
  } bad[] = {
      {{.name = " ", .method = "bogus"}, "job name is required"},
      {{.name = "J", .method = "LoRA"}, R"(invalid training method: "LoRA")"},
      {{.name = "J"}, R"(invalid training method: "")"},
  };
  for (const auto& b : bad) EXPECT_EQ(Err(store_.CreateJob(b.job)), b.error);

  auto j = store_.CreateJob({.name = "J",
                             .method = "lora",
                             .base_model = "base",
                             .dataset_id = "ds",
                             .status = "ready",
                             .created_at = "x"});
  ASSERT_TRUE(j);
  // The "ready" that was sent is ignored; a new job starts as a draft.
  EXPECT_EQ(j->status, "draft");
  EXPECT_NE(j->created_at, "x");

  // A patch: invalid method and empty base model keep the old values; an
  // empty dataset clears it; the status never changes.
  auto up = store_.UpdateJob(j->id, {.name = " ", .method = "LoRA", .status = "ready"});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "J");
  EXPECT_EQ(up->method, "lora");
  EXPECT_EQ(up->base_model, "base");
  EXPECT_EQ(up->dataset_id, "");
  EXPECT_EQ(up->status, "draft");
  EXPECT_EQ(Err(store_.UpdateJob("nope", {})), "job not found");

  auto no_base = store_.CreateJob({.name = "L", .method = "qlora"});
  auto prompt_only = store_.CreateJob({.name = "P", .method = "prompt-only"});
  ASSERT_TRUE(no_base && prompt_only);
  // The first job has a base model but lost its dataset in the patch above. The second lacks both,
  // and the dataset is reported first. A prompt-only job needs no dataset, so it gets as far as
  // the base model check.
  struct Prep {
    std::string id, error;
  } preps[] = {
      {j->id, "a dataset is required for LoRA/QLoRA jobs"},
      {no_base->id, "a dataset is required for LoRA/QLoRA jobs"},
      {prompt_only->id, "a base model is required"},
      {"nope", "job not found"},
  };
  for (const auto& p : preps) EXPECT_EQ(Err(store_.PrepareJob(p.id)), p.error);

  ASSERT_TRUE(store_.UpdateJob(prompt_only->id, {.base_model = "m"}));
  auto ready = store_.PrepareJob(prompt_only->id);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, "ready");
  // Patching a ready job does not send it back to draft, and the base model missing from this
  // patch stays "m".
  auto still = store_.UpdateJob(prompt_only->id, {.name = "P2", .output_path = "/out"});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, "ready");
  EXPECT_EQ(jsonutil::Marshal(ToJson(*still)),
            R"({"id":")" + still->id +
                R"(","name":"P2","method":"prompt-only","baseModel":"m","outputPath":"/out",)"
                R"("status":"ready","createdAt":")" +
                still->created_at + R"(","updatedAt":")" + still->updated_at + R"("})");
  // Three jobs were created; the refused ones were not stored.
  EXPECT_EQ(store_.ListJobs()->size(), 3u);
}

TEST_F(StoreTest, BrokenFileFailsOnlyItsKind) {
  dir_.Write("app/model-forge/personalities.json", "not json");
  const std::string before = File("personalities.json");
  EXPECT_FALSE(store_.ListPersonalities());
  // A create has to fail here: treating the unreadable file as empty would overwrite its contents
  // with the new list. The byte comparison below confirms nothing was written.
  EXPECT_FALSE(store_.CreatePersonality(Personality{.name = "x"}));
  EXPECT_FALSE(store_.GetPersonality("x"));
  EXPECT_EQ(File("personalities.json"), before);
  EXPECT_TRUE(store_.CreateDataset("d", "", {}));
  EXPECT_TRUE(store_.ListJobs());
  // An empty file reads as empty.
  dir_.Write("app/model-forge/personalities.json", "");
  EXPECT_TRUE(store_.ListPersonalities());
}

// Adding an example rereads the file, appends and rewrites it whole. If two threads began from the
// same list, the later write would drop the other's example, so the final count of 4 * 10 = 40
// reveals any lost update.
TEST_F(StoreTest, ConcurrentExamplesAllLand) {
  auto d = store_.CreateDataset("d", "", {});
  ASSERT_TRUE(d);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store_.AddExample(d->id, {.messages = {{"user", "hi"}}}));
        // Listing between the writes would fail if a reader could see a half-written file.
        EXPECT_TRUE(store_.ListDatasets());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store_.GetDataset(d->id)->examples.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace modelforge
