/*
 * Tests the codemods at two levels. The first tests feed text straight to the line rewriter and
 * the helpers, and the fixture tests run whole skills on files written through tmp_. The latter
 * look at the closing message and at the proposals, by way of Pending or last_proposals_. Several
 * input files are there to be left out, so the exact lists of proposals matter as much as their
 * content.
 */
#include "internal/quendaldesktop/skills/codemods.h"

#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

TEST(CommonJSToESMTest, RequireAndExportLines) {
  struct Case {
    std::string in;
    std::string want;  // empty: left as it is
  };
  const std::vector<Case> cases = {
      {"const fs = require('fs');", "import fs from 'fs';"},
      {"  let { a, b } = require(\"./x\")", "  import { a, b } from './x';"},
      {"var x=require( 'y' ) ;", "import x from 'y';"},
      {"module.exports = { a, b };", "export default { a, b };"},
      {"\tmodule.exports = fn", "\texport default fn;"},
      // Renames in an object pattern are written as import renames.
      {"const { a: b } = require('x');", "import { a as b } from 'x';"},
      {"const { a, b: c, } = require('x');", "import { a, b as c, } from 'x';"},
      // Patterns without an import form stay as they are.
      {"const { a = 1 } = require('x');", ""},
      {"const { ...rest } = require('x');", ""},
      {"const { 'a-b': c } = require('x');", ""},
      {"var x = require('y').z;", ""},
      {"const x = require(y)", ""},
      {"module.exports.foo = bar;", ""},
      {"exports.foo = bar;", ""},
      // A carriage return survives the rewrite.
      {"const fs = require('fs');\r", "import fs from 'fs';\r"},
      {"module.exports = x;\r", "export default x;\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    ESMResult r = TransformCommonJSToESM(c.in);
    // Goes through the full transform instead of the line helpers, so the count and the untouched
    // text are checked together.
    if (c.want.empty()) {
      EXPECT_EQ(r.rewritten, 0);
      EXPECT_EQ(r.text, c.in);
    } else {
      EXPECT_EQ(r.rewritten, 1);
      EXPECT_EQ(r.text, c.want);
    }
  }
}

TEST(CommonJSToESMTest, MultilineDestructuringAndLineEnds) {
  // The five lines of the declaration become one, which counts as a single rewrite, and the
  // trailing comma after c is kept.
  ESMResult r = TransformCommonJSToESM("const {\n  a,\n  b,\n  c,\n} = require('x');\nfoo();\n");
  EXPECT_EQ(r.rewritten, 1);
  EXPECT_EQ(r.text, "import { a, b, c, } from 'x';\nfoo();\n");

  // CRLF file: every line keeps its carriage return, the joined one too.
  r = TransformCommonJSToESM("const {\r\n  a,\r\n} = require('x');\r\nconst y = require('y');\r\n");
  EXPECT_EQ(r.text, "import { a, } from 'x';\r\nimport y from 'y';\r\n");

  // No closing brace within 50 lines: left as it was.
  std::string body = "const {\n";
  // With 51 names the closing brace is the 52nd line after the opening one, just past the limit of
  // 50.
  for (int i = 0; i < 51; ++i) body += "  a,\n";
  body += "} = require('x');\n";
  r = TransformCommonJSToESM(body);
  EXPECT_EQ(r.rewritten, 0);
  EXPECT_EQ(r.text, body);

  // Joined lines alone are no rewrite.
  EXPECT_EQ(TransformCommonJSToESM("const {\n a\n} = obj;\n").rewritten, 0);
}

TEST(CodemodHelpersTest, NaiveRequireToImportAndBase) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"require", "import", true},
      {"REQUIRE(", "Import(", true},
      {" 'require' ", "= import", true},
      {"[require]", "{import}", true},
      {"const x = require", "import", false},
      {"require", "imports", false},
  };
  for (const auto& [p, r, want] : cases) {
    EXPECT_EQ(looksLikeNaiveRequireToImport(p, r), want) << p << " → " << r;
  }
  EXPECT_EQ(filepathBase("src/lib/a.js"), "a.js");
  EXPECT_EQ(filepathBase(" a.js "), "a.js");
  EXPECT_EQ(filepathBase(""), "");
}

TEST_F(SkillsTest, BulkSearchReplace) {
  tmp_.Write("src/a.js", "old old\n");
  tmp_.Write("src/lib/a.js", "old\n");
  tmp_.Write("src/b.js", "keep old\n");
  tmp_.Write("src/.env", "old=1\n");

  // The replacement is passed with blanks around it but quoted without them in the message, so the
  // argument has been trimmed by then.
  EXPECT_EQ(Err("bulk_search_replace", {{"pattern", "require("}, {"replacement", " import( "}}),
            "refusing naive \"require(\"→\"import(\" replace: that produces broken code like "
            "`const x = import(\"y\")`. Use run_skill commonjs_to_esm_imports instead — it "
            "rewrites statements to `import x from \"y\"` correctly");
  EXPECT_EQ(Err("bulk_search_replace", {{"replacement", "x"}}), "missing required arg: pattern");
  EXPECT_EQ(Err("bulk_search_replace", {{"pattern", "x"}}, false), "change store unavailable");

  // A single-file scope edits that file only, not its namesake below.
  std::string msg =
      Ok("bulk_search_replace", {{"pattern", "old"}, {"replacement", "new"}, {"path", "src/a.js"}});
  // The match in src/lib/a.js is found by the name filter as well, but must not show in the
  // totals: only the two in src/a.js count.
  EXPECT_TRUE(msg.ends_with("\n2 replacement(s) across 1 file(s)")) << msg;
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending["src/a.js"].second, "new new\n");

  // An empty replacement deletes the matches in every file of the folder.
  Ok("bulk_search_replace", {{"query", "old"}, {"path", "src"}, {"include", "**/*.js"}}, true);
  std::vector<std::string> paths;
  for (const auto& p : last_proposals_) paths.push_back(p.path + "=" + p.content);
  // Sorted so that the check does not depend on the order in which files are found.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"src/a.js= \n", "src/b.js=keep \n", "src/lib/a.js=\n"}));
}

TEST_F(SkillsTest, CommonJSToESMSkill) {
  tmp_.Write("app/a.js", "const fs = require('fs');\nfs.x();\n");
  tmp_.Write("app/b.ts", "module.exports = { a };\n");
  // Contains "require" but has no quoted module name, so it is a candidate that ends up without a
  // proposal.
  tmp_.Write("app/c.js", "const x = require(y);\n");
  // Could be rewritten, but the default include takes only js, jsx, ts and tsx files.
  tmp_.Write("app/d.md", "const fs = require('fs');\n");
  std::string msg = Ok("commonjs_to_esm_imports", {{"path", "app"}});
  EXPECT_TRUE(msg.ends_with("\ntransformed 2 file(s)")) << msg;
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending["app/a.js"].second, "import fs from 'fs';\nfs.x();\n");
  EXPECT_EQ(pending["app/b.ts"].second, "export default { a };\n");

  // A single file is taken whatever the include list says.
  Ok("commonjs_to_esm_imports", {{"path", "app/d.md"}, {"include", "*.js"}});
  ASSERT_EQ(last_proposals_.size(), 1u);
  EXPECT_EQ(last_proposals_[0].content, "import fs from 'fs';\n");
}

TEST_F(SkillsTest, RenameExtension) {
  tmp_.Write("web/a.js", "a\n");
  tmp_.Write("web/b.test.js", "b\n");
  // Ends in "js" but not in ".js", so the dot put before the extension keeps it out.
  tmp_.Write("web/c.mjs", "c\n");
  // Left out because the ending is compared with exact case.
  tmp_.Write("web/D.JS", "d\n");
  // One byte more than 1 MiB (1048576), which the skill must report as skipped instead of
  // renaming.
  tmp_.Write("web/big.js", std::string(1048577, 'x'));

  EXPECT_EQ(Err("rename_extension", {{"from", "js"}}),
            R"(missing required args: from and to (e.g. ".js" and ".ts"))");
  EXPECT_EQ(Err("rename_extension", {{"from", "js"}, {"to", "ts"}}, false),
            "session required for rename proposals");

  // Mixes "from" with the alias "toExt", both without a dot, to cover the fallback and the added
  // dot.
  std::string msg = Ok("rename_extension", {{"from", "js"}, {"toExt", "ts"}, {"path", "web"}});
  std::vector<std::string> got;
  for (const auto& p : last_proposals_) got.push_back(p.path + ":" + p.change_type);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"web/a.js:deleted", "web/a.ts:", "web/b.test.js:deleted",
                                           "web/b.test.ts:"}));
  // New file first, then the deletion.
  for (size_t i = 0; i + 1 < last_proposals_.size(); i += 2) {
    EXPECT_EQ(last_proposals_[i].change_type, "");
    EXPECT_EQ(last_proposals_[i + 1].change_type, "deleted");
  }
  EXPECT_TRUE(core::Contains(msg, "skipped web/big.js (not readable text)")) << msg;
  // Three files were collected, big.js among them, although only two were proposed.
  EXPECT_TRUE(msg.ends_with("proposed rename .js → .ts for 3 file(s)")) << msg;

  // Equal extensions leave each path unchanged, so nothing is proposed while the note still counts
  // the three files found. The note is not the end of the message here, hence the search for it
  // with a line break on both sides.
  msg = Ok("rename_extension", {{"from", ".js"}, {"to", ".js"}, {"path", "web"}});
  EXPECT_TRUE(last_proposals_.empty());
  EXPECT_TRUE(core::Contains(msg, "\nproposed rename .js → .js for 3 file(s)\n")) << msg;
}

}  // namespace
}  // namespace skills
