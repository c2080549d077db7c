// YAML validation and re-indentation over libfyaml. The library's own
// emitter drops most comments, so the writer here walks the node trees
// itself and takes the comments from the source: whole-line comments (and
// single blank lines) are placed before the entry that followed them, and
// the comments right of a token come from the scanner.
#include <libfyaml.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/quendaldesktop/skills/formatters.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
using ParserPtr = std::unique_ptr<fy_parser, ParserDeleter>;

// A parser over `text` whose errors are collected, not printed.
struct Parser {
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  ParserPtr parser;

  explicit Parser(std::string_view text, bool comments) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.colorize = false;
    diag.reset(fy_diag_create(&dcfg));
    if (diag) fy_diag_set_collect_errors(diag.get(), true);
    fy_parse_cfg cfg{};
    cfg.flags =
        static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | (comments ? FYPCF_PARSE_COMMENTS : 0));
    cfg.diag = diag.get();
    parser.reset(fy_parser_create(&cfg));
    if (parser) fy_parser_set_string(parser.get(), text.data(), text.size());
  }

  bool failed() const { return !parser || fy_parser_get_stream_error(parser.get()); }

  core::Error error() const {
    if (diag) {
      void* it = nullptr;
      if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
        return core::Error(fmt::format("yaml: line {}, column {}: {}", e->line + 1, e->column + 1,
                                       e->msg ? e->msg : "syntax error"));
      }
    }
    return core::Error("yaml: invalid document");
  }
};

struct Doc {
  fy_parser* parser;
  fy_document* doc;
  Doc(fy_parser* p, fy_document* d) : parser(p), doc(d) {}
  Doc(Doc&& o) noexcept : parser(o.parser), doc(o.doc) { o.doc = nullptr; }
  Doc(const Doc&) = delete;
  ~Doc() {
    if (doc) fy_parse_document_destroy(parser, doc);
  }
};

std::string TakeString(char* s) {
  if (!s) return "";
  std::string out(s);
  std::free(s);
  return out;
}

std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// What the scanner tells about the source lines.
struct SourceMap {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::set<int> inside_scalar;       // continuation lines of multi-line scalars
  std::map<int, std::string> right;  // comment right of the last token of a line
  std::vector<int> doc_starts;       // lines of explicit "---"
};

SourceMap Scan(std::string_view text) {
  SourceMap m;
  m.text = text;
  m.lines = [&] {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) {
        out.push_back(text.substr(start));
        break;
      }
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }();
  Parser p(text, true);
  if (!p.parser) return m;
  std::string buf(65536, '\0');
  while (fy_token* t = fy_scan(p.parser.get())) {
    const fy_mark* sm = fy_token_start_mark(t);
    const fy_mark* em = fy_token_end_mark(t);
    fy_token_type type = fy_token_get_type(t);
    if (type == FYTT_DOCUMENT_START && sm) m.doc_starts.push_back(sm->line);
    if (type == FYTT_SCALAR && sm && em) {
      for (int l = sm->line + 1; l <= em->line; ++l) m.inside_scalar.insert(l);
    }
    if (const char* c = fy_token_get_comment(t, buf.data(), buf.size(), fycp_right); c && em) {
      m.right[em->line] = c;
    }
    fy_scan_token_free(p.parser.get(), t);
  }
  return m;
}

class Writer {
 public:
  explicit Writer(const SourceMap& src) : src_(src) {}

  std::string take() { return std::move(out_); }

  void document(fy_document* d, bool first) {
    if (!first) out_ += "---\n";
    doc_has_output_ = false;
    fy_node* root = fy_document_root(d);
    if (root) {
      flush(firstLine(root), 0);
      if (isBlockCollection(root) && fy_node_get_type(root) == FYNT_MAPPING) {
        mapping(root, 0, false);
      } else if (isBlockCollection(root)) {
        sequence(root, 0, false);
      } else {
        int line = lastLine(root);
        out_ += inlineText(root, 0) + right(line) + "\n";
        doc_has_output_ = true;
      }
    }
    // Comments after the last entry stay with this document.
    int next = static_cast<int>(src_.lines.size());
    for (int l : src_.doc_starts) {
      if (l >= cursor_) {
        next = l;
        break;
      }
    }
    flush(next, 0, /*trailing_blank=*/false);
    if (cursor_ < next + 1) cursor_ = next + 1;
  }

 private:
  static bool isBlockCollection(fy_node* n) {
    fy_node_type t = fy_node_get_type(n);
    if (t == FYNT_SCALAR || fy_node_get_style(n) == FYNS_FLOW) return false;
    if (t == FYNT_MAPPING) return fy_node_mapping_item_count(n) > 0;
    return fy_node_sequence_item_count(n) > 0;
  }

  // The first and last source lines of a node's own tokens (-1 unknown).
  static int firstLine(fy_node* n) {
    if (!n) return -1;
    switch (fy_node_get_type(n)) {
      case FYNT_SCALAR: {
        fy_token* t = fy_node_get_scalar_token(n);
        const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
        return m ? m->line : -1;
      }
      case FYNT_MAPPING: {
        void* it = nullptr;
        fy_node_pair* p = fy_node_mapping_iterate(n, &it);
        return p ? firstLine(fy_node_pair_key(p)) : -1;
      }
      case FYNT_SEQUENCE: {
        void* it = nullptr;
        return firstLine(fy_node_sequence_iterate(n, &it));
      }
    }
    return -1;
  }
  static int lastLine(fy_node* n) {
    if (!n || fy_node_get_type(n) != FYNT_SCALAR) return firstLine(n);
    fy_token* t = fy_node_get_scalar_token(n);
    const fy_mark* m = t ? fy_token_end_mark(t) : nullptr;
    return m ? m->line : firstLine(n);
  }

  std::string right(int line) const {
    auto it = src_.right.find(line);
    if (line < 0 || it == src_.right.end()) return "";
    return " #" + (it->second.empty() ? "" : " " + it->second);
  }

  // Emits the whole-line comments and blank lines of the source before
  // `line`, at `indent`.
  void flush(int line, int indent, bool trailing_blank = true) {
    if (line < 0) return;
    bool blank = false;
    for (; cursor_ < line && cursor_ < static_cast<int>(src_.lines.size()); ++cursor_) {
      if (src_.inside_scalar.count(cursor_)) continue;
      std::string_view t = core::TrimSpace(src_.lines[static_cast<size_t>(cursor_)]);
      if (t.empty()) {
        blank = true;
      } else if (t.starts_with('#')) {
        if (blank && doc_has_output_) out_ += "\n";
        blank = false;
        out_ += Spaces(indent) + std::string(t) + "\n";
        doc_has_output_ = true;
      }
    }
    if (trailing_blank && blank && doc_has_output_) out_ += "\n";
    if (cursor_ < line) cursor_ = line;
  }

  static std::string anchorOf(fy_node* n) {
    fy_anchor* a = fy_node_get_anchor(n);
    size_t len = 0;
    const char* s = a ? fy_anchor_get_text(a, &len) : nullptr;
    return s ? "&" + std::string(s, len) : "";
  }

  // Properties (anchor, tag as written) of a block collection, with a
  // leading space.
  std::string props(fy_node* n) const {
    std::string out;
    if (std::string a = anchorOf(n); !a.empty()) out += " " + a;
    if (fy_token* t = fy_node_get_tag_token(n)) {
      const fy_mark* sm = fy_token_start_mark(t);
      const fy_mark* em = fy_token_end_mark(t);
      if (sm && em && em->input_pos > sm->input_pos && em->input_pos <= src_.text.size()) {
        out += " " + std::string(src_.text.substr(sm->input_pos, em->input_pos - sm->input_pos));
      }
    }
    return out;
  }

  // The node emitter writes tags but leaves a node's own anchor out.
  static std::string withAnchor(fy_node* n, std::string s) {
    if (fy_node_get_style(n) == FYNS_ALIAS) return s;
    std::string a = anchorOf(n);
    if (a.empty() || s.starts_with(a + " ") || s == a) return s;
    return s.empty() ? a : a + " " + s;
  }

  // A scalar, alias, flow or empty collection as text at column `col`; a
  // block scalar's lines after the first are shifted to that column.
  static std::string inlineText(fy_node* n, int col) {
    bool scalar = fy_node_get_type(n) == FYNT_SCALAR;
    unsigned flags = FYECF_WIDTH_INF | FYECF_INDENT_2 | FYECF_NO_ENDING_NEWLINE;
    flags |= scalar ? FYECF_MODE_ORIGINAL : FYECF_MODE_FLOW_ONELINE;
    std::string s = TakeString(fy_emit_node_to_string(n, static_cast<fy_emitter_cfg_flags>(flags)));
    while (s.ends_with('\n')) s.pop_back();
    fy_node_style style = fy_node_get_style(n);
    bool block = style == FYNS_LITERAL || style == FYNS_FOLDED;
    if (!block) {
      // Properties may come on a line of their own; one line is enough.
      for (char& c : s) {
        if (c == '\n') c = ' ';
      }
      return withAnchor(n, std::move(s));
    }
    std::vector<std::string> lines = core::Split(s, "\n");
    // A tag or anchor line before the block header joins it.
    while (lines.size() > 1 && !lines[0].empty() && lines[0][0] != '|' && lines[0][0] != '>' &&
           lines[0].find_first_of("|>") == std::string::npos) {
      lines[1] = lines[0] + " " + lines[1];
      lines.erase(lines.begin());
    }
    std::string out = withAnchor(n, lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
      out += "\n";
      if (!lines[i].empty()) out += Spaces(col) + lines[i];
    }
    return out;
  }

  std::string keyText(fy_node* key) {
    if (!key) return "";
    return inlineText(key, 0);
  }

  // "key:" entries at `indent`; with `first_inline` the caller already wrote
  // the indentation of the first one (after "- ").
  void mapping(fy_node* n, int indent, bool first_inline) {
    void* it = nullptr;
    bool first = true;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      fy_node* key = fy_node_pair_key(p);
      fy_node* value = fy_node_pair_value(p);
      int key_line = firstLine(key);
      if (!(first && first_inline)) {
        flush(key_line, indent);
        out_ += Spaces(indent);
      }
      first = false;
      out_ += keyText(key) + ":";
      doc_has_output_ = true;
      entryValue(value, indent, key_line);
    }
  }

  void sequence(fy_node* n, int indent, bool first_inline) {
    void* it = nullptr;
    bool first = true;
    while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
      int line = firstLine(item);
      if (!(first && first_inline)) {
        flush(line, indent);
        out_ += Spaces(indent);
      }
      first = false;
      out_ += "-";
      doc_has_output_ = true;
      std::string pr = item ? props(item) : "";
      if (item && isBlockCollection(item) && pr.empty()) {
        // The first entry shares the dash's line.
        out_ += " ";
        if (fy_node_get_type(item) == FYNT_MAPPING) {
          mapping(item, indent + 2, true);
        } else {
          sequence(item, indent + 2, true);
        }
        continue;
      }
      entryValue(item, indent, line);
    }
  }

  // The value after "key:" or "-": on the same line, or as a nested block.
  void entryValue(fy_node* value, int indent, int owner_line) {
    if (!value) {
      out_ += right(owner_line) + "\n";
      return;
    }
    if (isBlockCollection(value)) {
      out_ += props(value) + right(owner_line) + "\n";
      if (fy_node_get_type(value) == FYNT_MAPPING) {
        mapping(value, indent + 2, false);
      } else {
        sequence(value, indent + 2, false);
      }
      return;
    }
    std::string text = inlineText(value, indent);
    if (!text.empty()) out_ += " " + text;
    int line = fy_node_get_type(value) == FYNT_SCALAR ? lastLine(value) : owner_line;
    out_ += right(line) + "\n";
    if (line >= cursor_) cursor_ = line + 1;
  }

  const SourceMap& src_;
  std::string out_;
  int cursor_ = 0;
  bool doc_has_output_ = false;
};

// Every document of the stream, or the first parse error.
core::Result<std::vector<Doc>> LoadAll(Parser& p, bool first_only) {
  std::vector<Doc> docs;
  if (!p.parser) return core::Fail("yaml: cannot create parser");
  while (fy_document* d = fy_parse_load_document(p.parser.get())) {
    docs.emplace_back(p.parser.get(), d);
    if (first_only) break;
  }
  if (p.failed()) return core::Fail(p.error());
  return docs;
}

}  // namespace

core::Status validateYAML(std::string_view text) {
  Parser p(text, false);
  TRY(LoadAll(p, true));
  return {};
}

core::Result<TransformResult> formatYAML(std::string_view text) {
  Parser p(text, false);
  std::vector<Doc> docs = TRY(LoadAll(p, false));
  SourceMap src = Scan(text);
  Writer w(src);
  for (size_t i = 0; i < docs.size(); ++i) w.document(docs[i].doc, i == 0);
  std::string out = w.take();
  bool changed = out != text;
  return TransformResult{std::move(out), changed};
}

}  // namespace skills
