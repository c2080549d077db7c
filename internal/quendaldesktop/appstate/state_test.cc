/*
 * Checks the JSON form of the app state and the list and merge rules the store applies to it, all
 * in memory. KnownState and kKnownFile hold one document as a value and as text, compared byte for
 * byte when encoding and by value when decoding. Many rows tell an absent list from an empty one,
 * because a merge keeps the stored list for the first and empties it for the second.
 */
#include "internal/quendaldesktop/appstate/state.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/shared/jsonutil/json.h"

namespace appstate {
namespace {

using Files = std::optional<std::vector<std::string>>;

// Both maps are filled out of order, so the order in the text has to come from the maps
// themselves. "/w/B" comes before "/w/a" because 'B' (0x42) is below 'a' (0x61).
State KnownState() {
  State st;
  st.selected_workspace = "/w/a";
  st.recent_workspaces = {"/w/a", "/w/b"};
  st.broad_confirmed = {"/"};
  // The blank second entry must survive: an empty list drops its key, an empty string inside a
  // list does not.
  st.open_windows = {"/w/a", ""};
  st.models_dir = "/m";
  st.trusted_commands = {"go test ./..."};
  st.repo_config_trust = {{"/w/b", false}, {"/w/a", true}};
  WorkspaceUIState a;
  a.last_session_id = "s1";
  a.recent_files = std::vector<std::string>{"x.go"};
  a.open_editor_tabs = std::vector<std::string>{};  // empty: left out
  a.active_editor_path = "x.go";
  // The scopes differ in roots: nullopt is written as null, an empty vector as []. The empty
  // draft_roots and active_scope_id leave no key.
  a.explorer_focus = ExplorerFocusState{
      .draft_roots = {},
      .scopes = {{"1", "src", std::nullopt}, {"2", "all", std::vector<std::string>{}}},
      .active_scope_id = ""};
  st.workspace_ui["/w/b"] = a;
  st.workspace_ui["/w/B"] = {};
  // A focus that is present but empty is still written, as {}, while "/w/B" has no focus and gets
  // no key.
  st.workspace_ui["/w/a"] = {.explorer_focus = ExplorerFocusState{}};
  return st;
}

const char kKnownFile[] = R"({
  "selectedWorkspace": "/w/a",
  "recentWorkspaces": [
    "/w/a",
    "/w/b"
  ],
  "broadConfirmed": [
    "/"
  ],
  "openWindows": [
    "/w/a",
    ""
  ],
  "modelsDir": "/m",
  "trustedCommands": [
    "go test ./..."
  ],
  "repoConfigTrust": {
    "/w/a": true,
    "/w/b": false
  },
  "workspaceUi": {
    "/w/B": {},
    "/w/a": {
      "explorerFocus": {}
    },
    "/w/b": {
      "lastSessionId": "s1",
      "recentFiles": [
        "x.go"
      ],
      "activeEditorPath": "x.go",
      "explorerFocus": {
        "scopes": [
          {
            "id": "1",
            "name": "src",
            "roots": null
          },
          {
            "id": "2",
            "name": "all",
            "roots": []
          }
        ]
      }
    }
  }
}
)";

TEST(StateJson, KnownDocumentByteExactAndBack) {
  EXPECT_EQ(jsonutil::MarshalFile(ToJson(KnownState())), kKnownFile);
  EXPECT_EQ(jsonutil::MarshalFile(ToJson(State{})), "{}\n");

  State back;
  ASSERT_TRUE(jsonutil::Unmarshal(kKnownFile, back));
  // The defaulted operator== tells nullopt from an empty vector, so without the reset below the
  // comparison would fail.
  State want = KnownState();
  want.workspace_ui["/w/b"].open_editor_tabs.reset();  // an empty list is not written
  EXPECT_EQ(back, want);
}

// Null decodes like a missing key, to nullopt, while [] and {} give a present but empty value. The
// RECENTFILES row shows that key matching ignores letter case.
TEST(StateJson, DecodingTellsAbsentNullAndEmptyListsApart) {
  struct Case {
    const char* text;
    Files recent;
    std::optional<ExplorerFocusState> focus;
  } cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"recentFiles":null,"explorerFocus":null})", std::nullopt, std::nullopt},
      {R"({"recentFiles":[]})", std::vector<std::string>{}, std::nullopt},
      {R"({"RECENTFILES":["a"],"explorerFocus":{}})", std::vector<std::string>{"a"},
       ExplorerFocusState{}},
  };
  for (const auto& c : cases) {
    WorkspaceUIState ui;
    ASSERT_TRUE(jsonutil::Unmarshal(c.text, ui)) << c.text;
    EXPECT_EQ(ui.recent_files, c.recent) << c.text;
    EXPECT_EQ(ui.explorer_focus, c.focus) << c.text;
  }
  WorkspaceUIState bad;
  EXPECT_FALSE(jsonutil::Unmarshal(R"({"recentFiles":"a"})", bad));
}

// Each want edits a copy of the stored entry, so the fields it leaves alone are checked as kept.
TEST(MergeWorkspaceUI, Rules) {
  const ExplorerFocusState stored_focus{.draft_roots = {"old"}};
  // Has no draft_roots, so the last row shows that a focus is replaced whole: "old" must be gone,
  // not merged in.
  const ExplorerFocusState new_focus{.active_scope_id = "n"};
  WorkspaceUIState stored;
  stored.last_session_id = "s-old";
  stored.recent_files = std::vector<std::string>{"r1", "r2"};
  stored.open_editor_tabs = std::vector<std::string>{"t1"};
  stored.active_editor_path = "t1";
  stored.explorer_focus = stored_focus;

  struct Case {
    const char* name;
    WorkspaceUIState update;
    std::function<void(WorkspaceUIState&)> want;  // change to `stored`
  } cases[] = {
      {"empty update keeps everything", {}, [](WorkspaceUIState&) {}},
      {"empty lastSessionId cannot clear", {.last_session_id = ""}, [](WorkspaceUIState&) {}},
      {"new lastSessionId",
       {.last_session_id = "s-new"},
       [](WorkspaceUIState& w) { w.last_session_id = "s-new"; }},
      {"recentFiles replaced",
       {.recent_files = std::vector<std::string>{"n"}},
       [](WorkspaceUIState& w) { w.recent_files = std::vector<std::string>{"n"}; }},
      {"empty recentFiles empties",
       {.recent_files = std::vector<std::string>{}},
       [](WorkspaceUIState& w) { w.recent_files = std::vector<std::string>{}; }},
      {"activeEditorPath alone is ignored", {.active_editor_path = "t9"}, [](WorkspaceUIState&) {}},
      {"tabs bring activeEditorPath along",
       {.open_editor_tabs = std::vector<std::string>{"t1", "t2"}, .active_editor_path = "t2"},
       [](WorkspaceUIState& w) {
         w.open_editor_tabs = std::vector<std::string>{"t1", "t2"};
         w.active_editor_path = "t2";
       }},
      {"tabs clear an omitted activeEditorPath",
       {.open_editor_tabs = std::vector<std::string>{}},
       [](WorkspaceUIState& w) {
         w.open_editor_tabs = std::vector<std::string>{};
         // The update's path is empty, yet it overwrites "t1" because the tabs are present.
         w.active_editor_path = "";
       }},
      {"explorerFocus replaced",
       {.explorer_focus = new_focus},
       [&](WorkspaceUIState& w) { w.explorer_focus = new_focus; }},
  };
  for (const auto& c : cases) {
    WorkspaceUIState want = stored;
    c.want(want);
    EXPECT_EQ(MergeWorkspaceUI(stored, c.update), want) << c.name;
  }
}

// In the last row " c" is trimmed to "c", the blank entries go, " a " becomes "a", and the old "c
// " is dropped because it equals the new entry once trimmed.
TEST(TrustedCommands, ListRules) {
  using V = std::vector<std::string>;
  struct Case {
    V old;
    std::string fp;
    V want;
  } cases[] = {
      {{}, "go test", {"go test"}},
      {{"a", "b"}, "c", {"c", "a", "b"}},
      {{"a", "c", "b"}, "c", {"c", "a", "b"}},
      {{" a ", "", "  ", "c "}, " c", {"c", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithTrusted(c.old, c.fp), c.want) << c.fp;

  // 250 old entries exceed the cap of 200: "new" takes the first place, which leaves 199 for cmd0
  // to cmd198.
  V many;
  for (int i = 0; i < 250; ++i) many.push_back("cmd" + std::to_string(i));
  V got = WithTrusted(many, "new");
  ASSERT_EQ(got.size(), kMaxTrustedCommands);
  EXPECT_EQ(got.front(), "new");
  EXPECT_EQ(got.back(), "cmd198");

  State st;
  st.trusted_commands = {" x ", "", "\t", "y"};
  EXPECT_EQ(TrustedFingerprints(st), (V{"x", "y"}));
}

}  // namespace
}  // namespace appstate
