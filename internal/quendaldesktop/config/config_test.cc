/*
 * Tests pin down the text of config.json, the way it is decoded over the defaults, and the masking
 * of the two tokens. The document tests go through DecodeOverDefaults, which follows the same
 * steps as loading from a file: take Default, parse, then decode on top. The table tests run one
 * check over many inputs and print the case's name or input on failure. A changed default, key or
 * member order has to be matched in the expected file text.
 */
#include "internal/quendaldesktop/config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/quendaldesktop/config/mask.h"
#include "internal/shared/jsonutil/json.h"

namespace config {
namespace {

// The defaults as they appear in config.json.
const char kDefaultFile[] = R"({
  "docs": {
    "autoCommit": false
  },
  "editor": {
    "inlineCompletions": true,
    "formatOnSave": true
  },
  "llama": {
    "port": 8080,
    "contextSize": 8192
  },
  "tests": {},
  "resources": {
    "profile": "balanced",
    "maxParallelLoops": 1,
    "maxCpuPercent": 85,
    "maxMemoryPercent": 85,
    "maxContextSize": 8192,
    "maxModelStorageGb": 50,
    "maxCommandConcurrent": 1,
    "blockLoopsOnBattery": true
  },
  "manager": {},
  "mcp": {
    "handshakeTimeoutMs": 10000,
    "callTimeoutMs": 60000
  },
  "commands": {},
  "ui": {
    "explorer": {
      "backgroundPollEnabled": true,
      "treePollMs": 30000,
      "maxConcurrentLists": 4,
      "listTimeoutMs": 30000,
      "skipGitOnList": true,
      "idlePrefetchTopLevel": false
    },
    "chat": {
      "streamIdleTimeoutMs": 120000,
      "streamMaxTimeoutMs": 1200000
    },
    "composer": {
      "showPermissionsButton": true,
      "showCoachButton": true
    },
    "featureFlags": {
      "experimentalEnabled": false,
      "presetThreadsEnabled": true,
      "modelForgeNavEnabled": true,
      "loopModesEnabled": true,
      "tokenUsageEnabled": true
    },
    "trackTokenUsage": true
  },
  "threads": {
    "global": {},
    "git": {},
    "deploy": {},
    "terminal": {},
    "tests": {},
    "env": {},
    "problems": {},
    "coach": {}
  }
}
)";

// Passes a parse error and a decode error back the same way, so the callers can only tell that the
// text was refused. The partly filled record is dropped with the error.
core::Result<Config> DecodeOverDefaults(std::string_view text) {
  Config c = Default();
  auto j = jsonutil::Parse(text);
  if (!j) return std::unexpected(j.error());
  TRY(FromJson(*j, c));
  return c;
}

TEST(Document, DefaultsWrittenInOrderWithOmitRules) {
  // Compares the whole text, including indentation and the final newline. llamaThreads and
  // folderBrowserPollMs are absent from the expected text because their defaults are zero.
  EXPECT_EQ(jsonutil::MarshalFile(ToJson(Default())), kDefaultFile);
  auto back = DecodeOverDefaults(kDefaultFile);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Default());
  EXPECT_FALSE(Default().ui.ExperimentalEnabled());
}

// Gives nearly every member a value unlike its default, so a key missing from either ToJson or
// FromJson shows up as a difference after the round trip. The mcp section keeps its defaults here.
TEST(Document, EveryKeySetRoundTripsInDeclaredOrder) {
  Config c = Default();
  // These lists are positional and follow the declaration order in the header; swapping two
  // members of the same type there would silently swap the values here.
  c.docs = {true, true};
  c.editor = {false, false};
  c.llama = {"/opt/llama-server", "/m", 9090, 4096};
  c.tests.command = "go test ./...";
  c.resources = {"eco", 2, 50, 60, 4, 2048, 12.5, 3, false};
  c.default_agent_id = "a1";
  c.node_token = "tok<&>";
  c.manager = {"https://m", "sess", "dev", "2024-01-02T03:04:05Z", 7};
  c.commands.allow_all = true;
  c.ui.profile = "dense";
  c.ui.explorer = {false, 1000, 2, 3000, false, true, 500};
  c.ui.chat = {1, 2};
  c.ui.composer = {false, false};
  c.ui.feature_flags = {true, false, false, false, false};
  c.ui.track_token_usage = false;
  c.threads.global = {"g", "gp"};
  // An empty agent id checks that only the other id is written for this thread.
  c.threads.coach = {"", "cp"};
  std::string text = jsonutil::MarshalFile(ToJson(c));
  EXPECT_TRUE(
      text.starts_with("{\n  \"docs\": {\n    \"autoCommit\": true,\n    \"keepLoopDocs\": true\n  "
                       "},\n  \"editor\""))
      << text;
  EXPECT_NE(text.find("\"tests\": {\n    \"command\": \"go test ./...\"\n  },\n  \"resources\""),
            std::string::npos);
  EXPECT_NE(text.find("\"maxModelStorageGb\": 12.5,"), std::string::npos);
  EXPECT_NE(
      text.find("\"defaultAgentId\": \"a1\",\n  \"nodeToken\": \"tok\\u003c\\u0026\\u003e\",\n"
                "  \"manager\""),
      std::string::npos);
  EXPECT_NE(text.find("\"coach\": {\n      \"profileId\": \"cp\"\n    }"), std::string::npos);
  EXPECT_TRUE(c.ui.ExperimentalEnabled());
  auto back = DecodeOverDefaults(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(Document, DecodeOverDefaults) {
  struct Case {
    const char* name;
    const char* text;
    // A case with a null function expects decoding to fail. Otherwise the function applies the
    // expected change to a fresh copy of the defaults.
    std::function<void(Config&)> want;  // change to the defaults; null: an error
  } cases[] = {
      {"only one nested key", R"({"ui":{"explorer":{"treePollMs":5000}}})",
       [](Config& c) { c.ui.explorer.tree_poll_ms = 5000; }},
      {"null keeps defaults", R"({"llama":null,"resources":{"profile":null,"maxCpuPercent":10}})",
       [](Config& c) { c.resources.max_cpu_percent = 10; }},
      {"whole document null", "null", [](Config&) {}},
      {"empty object", "{}", [](Config&) {}},
      {"unknown keys ignored", R"({"nope":1,"docs":{"other":[1,2]}})", [](Config&) {}},
      {"names match case-insensitively", R"({"LLAMA":{"Port":1234}})",
       [](Config& c) { c.llama.port = 1234; }},
      {"false is kept where always written", R"({"resources":{"blockLoopsOnBattery":false}})",
       [](Config& c) { c.resources.block_loops_on_battery = false; }},
      {"a written zero replaces the default", R"({"ui":{"explorer":{"treePollMs":0}}})",
       [](Config& c) { c.ui.explorer.tree_poll_ms = 0; }},
      {"integral number for a float", R"({"resources":{"maxModelStorageGb":7}})",
       [](Config& c) { c.resources.max_model_storage_gb = 7; }},
      {"fraction for an integer", R"({"llama":{"port":80.5}})", nullptr},
      {"string for a boolean", R"({"docs":{"autoCommit":"yes"}})", nullptr},
      {"list for a section", R"({"ui":[]})", nullptr},
      {"not an object", "[]", nullptr},
      {"only white space", "\n", nullptr},
      {"trailing garbage", "{} x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = DecodeOverDefaults(c.text);
    // An empty std::function tests as false, which is how the nullptr rows are recognised.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Comparing the whole record, not just the changed field, also proves that no other setting
    // moved.
    Config want = Default();
    c.want(want);
    EXPECT_EQ(*got, want) << c.name;
  }
}

// Shows the cost of omitting empty values: a zero or empty text that differs from the default does
// not survive a save and load.
TEST(Document, EmptyValuesAreOmittedAndReadBackAsDefaults) {
  Config c = Default();
  c.ui.explorer.tree_poll_ms = 0;
  c.llama.port = 0;
  c.resources.profile = "";
  c.resources.max_model_storage_gb = 0;
  c.resources.block_loops_on_battery = false;
  std::string text = jsonutil::MarshalFile(ToJson(c));
  EXPECT_EQ(text.find("treePollMs"), std::string::npos);
  EXPECT_EQ(text.find("\"port\""), std::string::npos);
  EXPECT_EQ(text.find("maxModelStorageGb"), std::string::npos);
  // This switch is always written, so its false is found in the text and is still false after
  // decoding, unlike the values around it.
  EXPECT_NE(text.find("\"blockLoopsOnBattery\": false"), std::string::npos);
  auto back = DecodeOverDefaults(text);
  ASSERT_TRUE(back);
  // The port and the poll interval were set to 0 above, yet they return as 8080 and 30000 because
  // their keys are missing.
  EXPECT_EQ(back->ui.explorer.tree_poll_ms, 30000);
  EXPECT_EQ(back->llama.port, 8080);
  EXPECT_EQ(back->resources.profile, "balanced");
  EXPECT_EQ(back->resources.max_model_storage_gb, 50);
  EXPECT_FALSE(back->resources.block_loops_on_battery);
}

// Surrounding white space is dropped first. Up to 11 remaining characters are hidden completely;
// from 12 on, the first three and last four stay visible, so "abcdefghijkl" shows abc and ijkl
// around the dots.
TEST(Mask, Token) {
  // The same four dots stand for a hidden part of any length, so the mask does not reveal how long
  // the token is.
  const std::string b = "••••";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", b},
      {"abcd", b},
      {" abcd\n", b},
      // Short values would show (nearly) everything through the two ends.
      {"abcde", b},
      {"abcdefgh", b},
      {"abcdefghijk", b},
      {"abcdefghijkl", "abc" + b + "ijkl"},
      {"  0123456789-0123456789-0123456789-ab \t", "012" + b + "9-ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.in), c.want) << "[" << c.in << "]";

  Config cfg = Default();
  cfg.node_token = "0123456789-0123456789-0123456789-abc";
  cfg.manager.session_token = "tiny";
  // Masked returns a changed copy; the check on cfg below confirms that the source keeps its real
  // token.
  Config m = Masked(cfg);
  EXPECT_EQ(m.node_token, "012" + b + "-abc");
  EXPECT_EQ(m.manager.session_token, b);
  EXPECT_EQ(cfg.node_token, "0123456789-0123456789-0123456789-abc");
  // With both tokens put back, the copy must equal the source, which proves that masking touches
  // no other member.
  m.node_token = cfg.node_token;
  m.manager.session_token = cfg.manager.session_token;
  EXPECT_EQ(m, cfg);  // nothing else changes
}

// Covers settings that return with masked tokens: a value equal to the mask of the stored token,
// ignoring outer white space, means unchanged and is replaced by the stored one. Anything else is
// kept as received, so an empty text clears the token. With nothing stored, blanks become empty
// and bare dots remain as they are.
TEST(Mask, KeepMaskedTokens) {
  const std::string stored_token = "0123456789-0123456789-0123456789-abc";
  const std::string masked = MaskToken(stored_token);
  struct Case {
    std::string stored, received, want;
  } cases[] = {
      {stored_token, masked, stored_token},
      {stored_token, "  " + masked + " ", stored_token},
      {stored_token, "new-token", "new-token"},
      {stored_token, "", ""},
      {stored_token, "   ", "   "},
      {"tiny", "••••", "tiny"},
      {"", "", ""},
      {"", "  ", ""},
      {"", "••••", "••••"},
  };
  for (const auto& c : cases) {
    // Zero-valued records are enough, as only the tokens are compared.
    Config stored, received;
    stored.node_token = c.stored;
    stored.manager.session_token = c.stored;
    received.node_token = c.received;
    received.manager.session_token = c.received;
    // Edits the first argument in place and takes the real tokens from the second.
    KeepMaskedTokens(received, stored);
    EXPECT_EQ(received.node_token, c.want) << "[" << c.stored << "] [" << c.received << "]";
    EXPECT_EQ(received.manager.session_token, c.want);
  }
}

}  // namespace
}  // namespace config
