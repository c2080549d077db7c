/*
 * Turns a query into a matcher that finds or replaces hits in single lines and picks out the lines
 * of a buffer worth checking. newSearchMatcher validates the query and prepares a literal needle
 * or a compiled expression, held in Impl. ForEachHit is the one source of hits: findAllInLine and
 * replaceLine both consume its byte spans. forEachCandidateLine is a coarser pass over a whole
 * buffer; it may hand over a line without a hit, so its caller still has to run the line search.
 * Literal searches that ignore case keep lower-cased text in per-thread buffers that the next
 * search on that thread overwrites.
 */
#include "internal/quendaldesktop/files/matcher.h"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/reutil/reutil.h"

namespace files {
namespace {

// A bad pattern comes from the user and is reported through the matcher's error, so the engine's
// own logging is turned off.
RE2::Options EngineOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// A prefilter that runs the expression over a whole file in multi-line mode
// finds a match in every line where the per-line expression matches, unless
// the pattern pins the text's own start or end (\A, \z) or sets flags itself
// (it might switch multi-line mode off). Those fall back to every line.
bool BufferPrefilterIsSound(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    // An escape is skipped as a pair, so the second backslash of an escaped backslash is not taken
    // for the start of \A, and an escaped "(" does not open a group.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n == 'A' || n == 'z') return false;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      char n = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
      // Plain and named groups pass. Others, such as (?i) or (?-m), are refused; refusing too much
      // costs only speed, since each line is then checked.
      if (n != ':' && n != 'P' && n != '<') return false;
    }
  }
  return true;
}

size_t RuneCountBytes(std::string_view s) { return core::RuneCount(s); }

// The UTF-8 forms of the characters outside ASCII whose lower case is ASCII
// (such as the Kelvin sign): text without them can hold an ASCII needle,
// lower-cased, only where its ASCII letters do.
const std::vector<std::string>& NonASCIILoweringToASCII() {
  // Built once, on first use, by walking all code points, so later calls only read it. Surrogates
  // are passed over because they have no UTF-8 form.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;
      if (core::ToLowerRune(r) < 0x80) {
        std::string enc;
        core::AppendRune(enc, r);
        out.push_back(std::move(enc));
      }
    }
    return out;
  }();
  return list;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-cases the ASCII letters of s into out, eight bytes at a time, and
// tells whether s holds any byte outside ASCII.
bool LowerASCII(std::string_view s, std::string& out) {
  out.resize(s.size());
  const char* in = s.data();
  char* w = out.data();
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, in + i, 8);
    seen |= x;
    // With the high bits cleared, no byte's sum can carry into its neighbour: 0x7f + 0x3f is 0xbe.
    // 'A' (0x41) + 0x3f reaches 0x80, 'Z' (0x5a) + 0x25 stops at 0x7f. The ~x below then drops
    // bytes outside ASCII, such as 0xC1, whose low seven bits look like 'A'.
    uint64_t low7 = x & ~kHigh;
    uint64_t ge_a = low7 + 0x3f3f3f3f3f3f3f3full;  // high bit set for bytes >= 'A'
    uint64_t gt_z = low7 + 0x2525252525252525ull;  // high bit set for bytes > 'Z'
    uint64_t upper = (ge_a & ~gt_z) & ~x & kHigh;  // ASCII bytes in 'A'..'Z'
    x |= upper >> 2;                               // adds 0x20
    std::memcpy(w + i, &x, 8);
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    seen |= c;
    // The subtraction wraps below 'A' to a large value, so one comparison covers both ends of the
    // range; a true result shifted by 5 is the 32 between the cases.
    w[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
  }
  return (seen & kHigh) != 0;
}

// Lower-cased line with, for each of its bytes, the start and the byte length
// of the character of the line it came from.
struct LoweredLine {
  std::string text;
  std::vector<uint32_t> orig_start;
  std::vector<uint32_t> orig_len;
  // When true, offsets in text are also offsets in the line, and the two vectors are not to be
  // read: they may still hold an earlier line's values.
  bool same_length = true;
};

void LowerWithMap(std::string_view line, LoweredLine& out) {
  out.same_length = core::LowerSameLength(line, out.text);
  if (out.same_length) return;
  out.text.clear();
  out.orig_start.clear();
  out.orig_len.clear();
  size_t i = 0;
  while (i < line.size()) {
    core::DecodedRune d = core::DecodeRune(line, i);
    std::string piece;
    // A byte that does not decode is copied as it stands; a real U+FFFD in the line has size 3 and
    // takes the other branch.
    if (d.rune == 0xFFFD && d.size == 1) {
      piece.push_back(line[i]);
    } else {
      piece = core::ToLower(line.substr(i, static_cast<size_t>(d.size)));
    }
    for (size_t k = 0; k < piece.size(); ++k) {
      out.orig_start.push_back(static_cast<uint32_t>(i));
      out.orig_len.push_back(static_cast<uint32_t>(d.size));
    }
    out.text += piece;
    i += static_cast<size_t>(d.size);
  }
}

}  // namespace

// What a matcher needs for both modes. The expressions are set only in regular-expression mode,
// and buffer_expression may be null even there.
struct searchMatcher::Impl {
  bool case_sensitive = false;
  bool whole_word = false;
  bool use_regex = false;
  std::string needle;
  std::string lower_needle;
  // Tells of lower_needle, not needle: a Kelvin sign in the query has become a plain "k" by then
  // and counts as ASCII.
  bool ascii_needle = false;
  std::string pattern;  // the expression as compiled (regular-expression mode)
  std::unique_ptr<RE2> expression;
  std::unique_ptr<RE2> buffer_expression;  // multi-line prefilter, when sound

  core::Status Compile() {
    expression = std::make_unique<RE2>(pattern, EngineOptions());
    if (!expression->ok()) return core::Fail("invalid regex: " + expression->error());
    // The check gets the query as typed, not pattern, whose own leading "(?i)" would make it
    // refuse each search that ignores case. Without buffer_expression the candidate scan falls
    // back to every line.
    if (BufferPrefilterIsSound(needle)) {
      buffer_expression = std::make_unique<RE2>("(?m)" + pattern, EngineOptions());
      if (!buffer_expression->ok()) buffer_expression.reset();
    }
    return {};
  }

  // Literal occurrences accepted by the whole-word rule, as byte spans of
  // the line as read.
  template <typename Fn>
  void ForEachLiteral(std::string_view line, Fn&& fn) const {
    // The needle is never empty here, as newSearchMatcher asks for two characters in literal mode,
    // so each accepted hit moves pos forward.
    if (case_sensitive) {
      size_t pos = 0;
      while (pos <= line.size()) {
        size_t idx = line.find(needle, pos);
        if (idx == std::string_view::npos) return;
        size_t end = idx + needle.size();
        if (whole_word && !isWordBoundary(line, idx, end)) {
          // Only one byte on, not past the occurrence, so one that overlaps the refused one is
          // still tried.
          pos = idx + 1;
          continue;
        }
        if (!fn(idx, end)) return;
        pos = end;
      }
      return;
    }
    // Kept per thread to reuse its memory from line to line. fn must not start another literal
    // search on this thread, as that would overwrite the text hay points into.
    thread_local LoweredLine lowered;
    LowerWithMap(line, lowered);
    std::string_view hay = lowered.text;
    size_t pos = 0;
    while (pos <= hay.size()) {
      size_t idx = hay.find(lower_needle, pos);
      if (idx == std::string_view::npos) return;
      size_t lend = idx + lower_needle.size();
      size_t start = idx, end = lend;
      if (!lowered.same_length) {
        start = lowered.orig_start[idx];
        if (lend < hay.size() && lowered.orig_start[lend] != lowered.orig_start[lend - 1]) {
          end = lowered.orig_start[lend];
        } else {
          end = lowered.orig_start[lend - 1] + lowered.orig_len[lend - 1];
        }
      }
      if (whole_word && !isWordBoundary(line, start, end)) {
        pos = idx + 1;
        continue;
      }
      if (!fn(start, end)) return;
      pos = lend;
    }
  }

  template <typename Fn>
  void ForEachHit(std::string_view line, Fn&& fn) const {
    if (use_regex) {
      reutil::FindAllMatches(*expression, line, fn);
    } else {
      ForEachLiteral(line, fn);
    }
  }
};

searchMatcher::searchMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A matcher moved from holds no Impl: it may be assigned to or destroyed, but not asked for
// anything.
searchMatcher::searchMatcher(searchMatcher&&) noexcept = default;
searchMatcher& searchMatcher::operator=(searchMatcher&&) noexcept = default;
searchMatcher::~searchMatcher() = default;

bool searchMatcher::caseSensitive() const { return impl_->case_sensitive; }
bool searchMatcher::wholeWord() const { return impl_->whole_word; }
bool searchMatcher::useRegex() const { return impl_->use_regex; }
const std::string& searchMatcher::needle() const { return impl_->needle; }

searchMatcher searchMatcher::Clone() const {
  // Copied field by field because the compiled expressions cannot be copied. A new field of Impl
  // must be added here too, before Compile if that reads it.
  auto impl = std::make_unique<Impl>();
  impl->case_sensitive = impl_->case_sensitive;
  impl->whole_word = impl_->whole_word;
  impl->use_regex = impl_->use_regex;
  impl->needle = impl_->needle;
  impl->lower_needle = impl_->lower_needle;
  impl->ascii_needle = impl_->ascii_needle;
  impl->pattern = impl_->pattern;
  if (impl->use_regex) (void)impl->Compile();  // compiled once already, so it succeeds
  return searchMatcher(std::move(impl));
}

core::Result<searchMatcher> newSearchMatcher(std::string_view query, bool case_sensitive,
                                             bool whole_word, bool use_regex) {
  // Blanks around the query are dropped before the length check and from the needle, so " a "
  // counts as one character.
  std::string_view q = core::TrimSpace(query);
  if (q.empty()) return core::Fail("query is required");
  if (!use_regex && core::RuneCount(q) < 2) {
    return core::Fail("Enter at least 2 characters to search.");
  }
  auto impl = std::make_unique<searchMatcher::Impl>();
  impl->case_sensitive = case_sensitive;
  impl->whole_word = whole_word;
  impl->use_regex = use_regex;
  impl->needle = std::string(q);
  impl->lower_needle = core::ToLower(q);
  impl->ascii_needle = IsASCII(impl->lower_needle);
  if (use_regex) {
    std::string p(q);
    // The group keeps an alternation whole: without it "a|b" would become \ba|b\b, with one
    // boundary on each branch. \b is the engine's ASCII boundary, while literal searches use
    // isWordBoundary.
    if (whole_word) p = "\\b(?:" + p + ")\\b";
    if (!case_sensitive) p = "(?i)" + p;
    impl->pattern = std::move(p);
    TRY(impl->Compile());
  }
  return searchMatcher(std::move(impl));
}

std::vector<lineHit> searchMatcher::findAllInLine(std::string_view line) const {
  std::vector<lineHit> hits;
  size_t counted = 0;
  size_t runes = 0;
  impl_->ForEachHit(line, [&](size_t a, size_t b) {
    // Counts only the characters since the last hit's start, so a line with many hits is walked
    // once. In "éab" the hit "ab" starts at byte 2 after one character: column 2.
    runes += RuneCountBytes(line.substr(counted, a - counted));
    counted = a;
    hits.push_back(lineHit{static_cast<int>(runes) + 1, std::string(line.substr(a, b - a)), a, b});
    return true;
  });
  return hits;
}

std::pair<std::string, int> searchMatcher::replaceLine(std::string_view line,
                                                       std::string_view replacement,
                                                       bool preserve_case) const {
  std::string out;
  int count = 0;
  size_t copied = 0;
  impl_->ForEachHit(line, [&](size_t a, size_t b) {
    if (count == 0) out.reserve(line.size() + replacement.size());
    out.append(line.substr(copied, a - copied));
    if (preserve_case) {
      out += applyPreserveCase(line.substr(a, b - a), replacement);
    } else {
      out.append(replacement);
    }
    // The text between hits is copied just before the next hit, and the rest after the last one.
    // An empty match removes nothing: "ab" with x* and "-" gives "-a-b-".
    copied = b;
    ++count;
    return true;
  });
  if (count == 0) return {std::string(line), 0};
  out.append(line.substr(copied));
  return {std::move(out), count};
}

void searchMatcher::forEachCandidateLine(std::string_view buf,
                                         const std::function<bool(int, size_t, size_t)>& fn) const {
  int line_no = 1;
  size_t counted = 0;  // line_no is the number of the line that starts at `counted`
  auto line_at = [&](size_t offset, size_t& start, size_t& end) {
    const void* nl =
        offset > counted ? memrchr(buf.data() + counted, '\n', offset - counted) : nullptr;
    start = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1 : counted;
    line_no += static_cast<int>(std::count(buf.data() + counted, buf.data() + start, '\n'));
    counted = start;
    const void* e = memchr(buf.data() + start, '\n', buf.size() - start);
    end = e ? static_cast<size_t>(static_cast<const char*>(e) - buf.data()) : buf.size();
  };
  // A buffer ending in "\n" has an empty last line, and an empty buffer has one empty line; both
  // are handed over.
  auto every_line = [&] {
    size_t start = 0;
    while (true) {
      const void* e = memchr(buf.data() + start, '\n', buf.size() - start);
      size_t end = e ? static_cast<size_t>(static_cast<const char*>(e) - buf.data()) : buf.size();
      if (!fn(line_no, start, end)) return;
      if (!e) return;
      start = end + 1;
      ++line_no;
    }
  };
  // Finds candidates with `next(pos)` (an offset of a possible hit at or
  // after pos, or npos) and hands over each line holding one once.
  auto by_offsets = [&](auto&& next) {
    size_t pos = 0;
    // pos may equal the size: after a final "\n" an empty last line remains, which ^$ can match.
    while (pos <= buf.size()) {
      size_t at = next(pos);
      if (at == std::string_view::npos) return;
      size_t start, end;
      line_at(at, start, end);
      if (!fn(line_no, start, end)) return;
      if (end >= buf.size()) return;
      pos = end + 1;
    }
  };

  const Impl& m = *impl_;
  if (m.use_regex) {
    if (!m.buffer_expression) return every_line();
    const RE2& re = *m.buffer_expression;
    return by_offsets([&](size_t pos) -> size_t {
      re2::StringPiece hit;
      // The match only marks a line. One of a\s+b may run over a line break, and that line is then
      // handed over though the line search finds nothing in it.
      if (!re.Match(re2::StringPiece(buf.data(), buf.size()), pos, buf.size(), RE2::UNANCHORED,
                    &hit, 1)) {
        return std::string_view::npos;
      }
      return static_cast<size_t>(hit.data() - buf.data());
    });
  }
  if (m.case_sensitive) {
    return by_offsets([&](size_t pos) -> size_t {
      const void* p = memmem(buf.data() + pos, buf.size() - pos, m.needle.data(), m.needle.size());
      return p ? static_cast<size_t>(static_cast<const char*>(p) - buf.data())
               : std::string_view::npos;
    });
  }
  // Must keep its text until the scan ends, so fn may search single lines but must not start
  // another candidate scan on this thread.
  thread_local std::string lowered;
  bool plain = m.ascii_needle;
  if (plain && LowerASCII(buf, lowered)) {
    for (const auto& special : NonASCIILoweringToASCII()) {
      if (memmem(buf.data(), buf.size(), special.data(), special.size()) != nullptr) {
        plain = false;
        break;
      }
    }
  }
  // Offsets found in lowered are used on buf, which works only while both have the same length.
  // LowerASCII keeps it; where full lower-casing would not, every line is checked.
  if (!plain && !core::LowerSameLength(buf, lowered)) return every_line();
  return by_offsets([&](size_t pos) -> size_t {
    const void* p = memmem(lowered.data() + pos, lowered.size() - pos, m.lower_needle.data(),
                           m.lower_needle.size());
    return p ? static_cast<size_t>(static_cast<const char*>(p) - lowered.data())
             : std::string_view::npos;
  });
}

std::string applyPreserveCase(std::string_view matched, std::string_view replacement) {
  std::string upper = core::ToUpper(matched);
  // The second test asks for at least one letter with a case: "123" equals its own upper case but
  // does not count as capitals.
  if (upper == matched && core::ToLower(matched) != matched) return core::ToUpper(replacement);
  if (!matched.empty() && core::IsUpperRune(core::DecodeRune(matched, 0).rune)) {
    if (replacement.empty()) return "";
    core::DecodedRune first = core::DecodeRune(replacement, 0);
    // Only the first character is raised, by its full byte length, so "élan" becomes "Élan"; the
    // rest keeps the case it was given.
    return core::ToUpper(replacement.substr(0, static_cast<size_t>(first.size))) +
           std::string(replacement.substr(static_cast<size_t>(first.size)));
  }
  return core::ToLower(replacement);
}

// Both offsets must fall on character boundaries, as the neighbours are decoded from there. The
// line's own start and end count as boundaries.
bool isWordBoundary(std::string_view line, size_t start, size_t end) {
  if (start > 0 && core::IsWordRune(core::DecodeLastRune(line.substr(0, start)).rune)) return false;
  if (end < line.size() && core::IsWordRune(core::DecodeRune(line, end).rune)) return false;
  return true;
}

}  // namespace files
