// The twelve text hygiene skills: one line-oriented transformation applied
// to every text file of a scope, each changed file proposed.
#include <re2/re2.h>

#include "internal/quendaldesktop/skills/patterns.h"
#include "internal/quendaldesktop/skills/textops.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// The three bytes that encode U+FEFF in UTF-8.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A whole number argument ("line", "start", "end", "maxBlank"); anything
// else gives the default.
int64_t WholeArg(const Args& args, std::string_view key, int64_t def) {
  // The whole text has to be a number: "2.5", "12abc" and a missing key give the default. A
  // negative number such as "-3" is whole and is passed on, so the range is left to the
  // transformation.
  auto v = parseWholeNumber(argString(args, key));
  return v ? *v : def;
}

// argString trims, so a text of blanks or newlines alone is reported as missing too.
core::Result<std::string> RequiredText(const Args& args) {
  std::string text = argString(args, "text");
  if (text.empty()) return core::Fail("missing required arg: text");
  return text;
}

// A scoped text skill whose Init reads arguments of its own and binds a
// transformation over them.
class BoundTextSkill : public scopedTextSkill {
 public:
  // The base gets no transformation yet; Init supplies it, so Init must succeed before Run.
  explicit BoundTextSkill(skills::Meta meta) : scopedTextSkill(std::move(meta), nullptr) {}

  core::Status Init(Env& env) override {
    // Cleared first, so that a failed Init leaves no transformation from an earlier run behind.
    // The new one is stored only once both the arguments and the scope are accepted.
    fn_ = nullptr;
    // Runs before the scope is parsed, so a missing "pattern" or "text" is reported ahead of a bad
    // path.
    textTransform fn = TRY(bind(env.args));
    scope_ = TRY(parseFileScope(env));
    fn_ = std::move(fn);
    return {};
  }

 protected:
  // The returned function is called later, once per file, so it must own copies of the values it
  // needs and not refer to args.
  virtual core::Result<textTransform> bind(const Args& args) = 0;
};

class deleteLinesMatchingSkill : public BoundTextSkill {
 public:
  deleteLinesMatchingSkill()
      : BoundTextSkill({"delete_lines_matching", "Delete lines matching a regex pattern.",
                        R"({"pattern": "console\\.log", "path": "src/", "regex": true})"}) {}

 protected:
  core::Result<textTransform> bind(const Args& args) override {
    std::string pattern = argString(args, "pattern");
    if (pattern.empty()) return core::Fail("missing required arg: pattern");
    // Either key switches regex mode on, and both missing means off.
    bool regex = argBool(args, "regex") || argBool(args, "useRegex");
    auto re = compilePattern(pattern, regex);
    if (!re) return core::Fail(re.error().Wrap("invalid pattern"));
    re_ = *re;
    // The function shares ownership of the compiled pattern, so it stays valid if re_ is later
    // replaced by another Init.
    std::shared_ptr<const re2::RE2> captured = re_;
    return textTransform(
        [captured](std::string_view c, const Args&) -> core::Result<TransformResult> {
          return deleteLinesMatching(c, *captured);
        });
  }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

class prependLinesSkill : public BoundTextSkill {
 public:
  prependLinesSkill()
      : BoundTextSkill({"prepend_lines", "Prepend text to each file (header/license block).",
                        R"({"text": "// Copyright 2025 Example Corp\n", "path": "src/*.go"})"}) {}

 protected:
  core::Result<textTransform> bind(const Args& args) override {
    text_ = TRY(RequiredText(args));
    // The header must end its own line, or the first line of the file would be joined to it: "//
    // x" before "package a" becomes two lines.
    std::string header = text_.ends_with('\n') ? text_ : text_ + "\n";
    return textTransform(
        [header](std::string_view c, const Args&) -> core::Result<TransformResult> {
          // The flag is fixed at true, since a header that is never empty makes the result differ
          // from the input.
          return TransformResult{header + std::string(c), true};
        });
  }

 private:
  std::string text_;
};

class appendLinesSkill : public BoundTextSkill {
 public:
  appendLinesSkill()
      : BoundTextSkill({"append_lines", "Append text to each file.",
                        R"({"text": "\n// end\n", "path": "src/"})"}) {}

 protected:
  core::Result<textTransform> bind(const Args& args) override {
    text_ = TRY(RequiredText(args));
    std::string text = text_;
    return textTransform([text](std::string_view c, const Args&) -> core::Result<TransformResult> {
      std::string out(c);
      // Ends an unfinished last line first, so "a" with the text "b" gives "a\nb". An empty file
      // gets the text alone, without a blank line before it.
      if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
      out += text;
      return TransformResult{std::move(out), true};
    });
  }

 private:
  std::string text_;
};

class insertLineSkill : public BoundTextSkill {
 public:
  insertLineSkill()
      : BoundTextSkill({"insert_line", "Insert a line at a 1-based line number in each file.",
                        R"({"line": 1, "text": "// generated", "path": "src/foo.ts"})"}) {}

 protected:
  core::Result<textTransform> bind(const Args& args) override {
    text_ = TRY(RequiredText(args));
    line_num_ = WholeArg(args, "line", 1);
    std::string text = text_;
    // Copied into locals because the lambda captures values; capturing the members would tie it to
    // this object.
    int64_t line = line_num_;
    return textTransform(
        [text, line](std::string_view c, const Args&) -> core::Result<TransformResult> {
          return insertLineAt(c, line, text);
        });
  }

 private:
  int64_t line_num_ = 1;
  std::string text_;
};

class replaceLineRangeSkill : public BoundTextSkill {
 public:
  replaceLineRangeSkill()
      : BoundTextSkill({"replace_line_range",
                        "Replace lines start–end (1-based, inclusive) with new text.",
                        R"({"start": 10, "end": 15, "text": "new lines\n", "path": "file.ts"})"}) {}

 protected:
  core::Result<textTransform> bind(const Args& args) override {
    replacement_ = TRY(RequiredText(args));
    // The two defaults are independent: with neither given, the range is the first line, and
    // "start" alone does not move "end".
    start_ = WholeArg(args, "start", 1);
    end_ = WholeArg(args, "end", 1);
    std::string repl = replacement_;
    int64_t first = start_, last = end_;
    return textTransform(
        [repl, first, last](std::string_view c, const Args&) -> core::Result<TransformResult> {
          return replaceLineRange(c, first, last, repl);
        });
  }

 private:
  int64_t start_ = 1;
  int64_t end_ = 1;
  std::string replacement_;
};

// A transformation without arguments of its own.
textTransform Plain(TransformResult (*fn)(std::string_view)) {
  return [fn](std::string_view c, const Args&) -> core::Result<TransformResult> { return fn(c); };
}

}  // namespace

// Seven skills use scopedTextSkill directly, as their transformation needs no preparation. The
// other five have their own classes because they must check or compile arguments once, in Init,
// before any file is touched.
SkillList tier1Skills() {
  SkillList out;
  auto plain = [&](skills::Meta m, textTransform fn) {
    out.push_back(std::make_unique<scopedTextSkill>(std::move(m), std::move(fn)));
  };
  plain({"trim_trailing_whitespace", "Remove trailing spaces/tabs from every line (any text file).",
         R"({"path": "src/", "include": "**/*"})"},
        Plain(trimTrailingWhitespace));
  plain({"ensure_final_newline", "Ensure each file ends with a newline (POSIX/git standard).",
         R"({"path": "src/"})"},
        [](std::string_view c, const Args&) -> core::Result<TransformResult> {
          // The flag tells whether the text changed. An empty text does not end with a newline
          // either, so it becomes a single one.
          if (c.ends_with('\n')) return TransformResult{std::string(c), false};
          return TransformResult{std::string(c) + "\n", true};
        });
  plain({"normalize_line_endings", "Convert CRLF/CR to LF line endings.", R"({"path": "src/"})"},
        Plain(normalizeLineEndings));
  plain({"collapse_blank_lines", "Collapse runs of blank lines (default max 1).",
         R"({"path": "src/", "maxBlank": 1})"},
        [](std::string_view c, const Args& a) -> core::Result<TransformResult> {
          // Read from the arguments at each call; a value that is not a whole number falls back to
          // 1.
          return collapseBlankLines(c, WholeArg(a, "maxBlank", 1));
        });
  plain({"strip_bom", "Remove UTF-8 BOM from file start if present.", R"({"path": "src/"})"},
        [](std::string_view c, const Args&) -> core::Result<TransformResult> {
          // Looks at the start of the text only, and removes one mark; the same bytes further on
          // stay.
          if (!c.starts_with(kBOM)) return TransformResult{std::string(c), false};
          return TransformResult{std::string(c.substr(kBOM.size())), true};
        });
  plain({"dedupe_consecutive_lines", "Remove consecutive duplicate lines.", R"({"path": "src/"})"},
        Plain(dedupeConsecutiveLines));
  plain({"sort_lines", "Sort lines A–Z (optional skipBlanks).",
         R"({"path": "allowlist.txt", "skipBlanks": true})"},
        [](std::string_view c, const Args& a) -> core::Result<TransformResult> {
          // A missing "skipBlanks" reads as false.
          return sortLines(c, argBool(a, "skipBlanks"));
        });
  // These report a missing or invalid argument as a failed Init, so no file of the scope is
  // proposed.
  out.push_back(std::make_unique<deleteLinesMatchingSkill>());
  out.push_back(std::make_unique<prependLinesSkill>());
  out.push_back(std::make_unique<appendLinesSkill>());
  out.push_back(std::make_unique<insertLineSkill>());
  out.push_back(std::make_unique<replaceLineRangeSkill>());
  return out;
}

}  // namespace skills
