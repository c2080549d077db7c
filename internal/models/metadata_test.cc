/*
 * Checks the file name parser and the Hugging Face text helpers as plain functions, with no server
 * and no files. Most tests walk a table of inputs and wanted results, and stream the input into
 * the failure message so that a failing row can be told apart. The expected strings also pin down
 * details that other code may lean on, such as tag order, repeated tags and untrimmed results.
 */
#include "internal/models/metadata.h"

#include <gtest/gtest.h>

#include "internal/models/huggingface.h"

namespace models {
namespace {

using Tags = std::vector<std::string>;

// Each row goes through the whole of parseModelMetadata, so a change to one helper can show up in
// several fields. In the gemma row the name keeps "4b", because upper-casing the first character
// of a part leaves a digit alone, while the size becomes "4B".
TEST(Metadata, FromFileNames) {
  struct Case {
    std::string base;
    std::string name, family, size, quant;
    // Compared in order and with repeats: "deepseek-coder-1.3b" wants "backend" twice, once for
    // "code" and once for "deepseek".
    Tags tags;
  } cases[] = {
      {"Qwen2.5-Coder-7B-Instruct-Q4_K_M",
       "Qwen2.5 Coder 7B Instruct Q4_K_M",
       "qwen",
       "7B",
       "Q4_K_M",
       {"quendal", "gguf", "llama.cpp", "code", "frontend", "backend", "chat", "talking"}},
      {"gemma-3-4b-it-q8_0",
       "Gemma 3 4b IT Q8_0",
       "gemma",
       "4B",
       "Q8_0",
       {"quendal", "gguf", "llama.cpp", "chat", "talking", "design"}},
      {"qwen2.5-0.5b-instruct-q4_k_m",
       "Qwen2.5 0.5b Instruct Q4_K_M",
       "qwen",
       "0.5B",
       "Q4_K_M",
       {"quendal", "gguf", "llama.cpp", "chat", "talking", "design", "small"}},
      // "llama" is looked for before "tinyllama".
      {"TinyLlama-1.1B-Chat",
       "TinyLlama 1.1B Chat",
       "llama",
       "1.1B",
       "",
       {"quendal", "gguf", "llama.cpp", "chat", "talking", "small"}},
      {"gpt2", "GPT-2", "gpt2", "", "", {"quendal", "gguf", "llama.cpp", "small"}},
      {"deepseek-coder-1.3b",
       "Deepseek Coder 1.3b",
       "deepseek",
       "1.3B",
       "",
       {"quendal", "gguf", "llama.cpp", "code", "frontend", "backend", "backend"}},
      {"model", "Model", "model", "", "", {"quendal", "gguf", "llama.cpp"}},
      {"-odd--name", " Odd  Name", "unknown", "", "", {"quendal", "gguf", "llama.cpp"}},
      {"x-IQ4_XS", "X IQ4_XS", "x", "", "Q4_XS", {"quendal", "gguf", "llama.cpp"}},
  };
  for (const auto& c : cases) {
    ModelMetadata md = parseModelMetadata(c.base);
    EXPECT_EQ(md.name, c.name) << c.base;
    EXPECT_EQ(md.family, c.family) << c.base;
    EXPECT_EQ(md.parameter_size, c.size) << c.base;
    EXPECT_EQ(md.quantization, c.quant) << c.base;
    EXPECT_EQ(md.tags, c.tags) << c.base;
  }
  // A name without a "-" part and without a family word.
  EXPECT_EQ(inferFamily(""), "unknown");
  // The text before the first "-" is empty here, and the search does not go on to "x".
  EXPECT_EQ(inferFamily("-x"), "unknown");
}

TEST(Metadata, ReleaseAssetEntry) {
  ModelRelease m = modelFromFilename("Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf", "v0.0.1",
                                     "https://h/x.gguf", 123, parseDigest(" sha256:ABC "));
  // The version is joined on after the slug is made, so its dots survive while those of "Qwen2.5"
  // turn into "-".
  EXPECT_EQ(m.id, "quendal_qwen2-5-coder-7b-instruct-q4-k-m_0.0.1");
  EXPECT_EQ(m.name, "Qwen2.5 Coder 7B Instruct Q4_K_M");
  EXPECT_EQ(m.display_name, m.name);
  EXPECT_EQ(m.provider, "quendal");
  EXPECT_EQ(m.source, "quendal");
  EXPECT_EQ(m.version, "v0.0.1");
  EXPECT_EQ(m.filename, "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(m.download_url, "https://h/x.gguf");
  EXPECT_EQ(m.source_url, "https://h/x.gguf");
  EXPECT_EQ(m.size_bytes, 123);
  EXPECT_EQ(m.sha256, "ABC");
  EXPECT_EQ(m.format, "gguf");
  // A file name carries no date, so the field stays unset.
  EXPECT_FALSE(m.created_at);

  // Only one leading "v" goes; "/" stays in ids.
  EXPECT_EQ(modelFromFilename("a.gguf", "vv2", "", 0, "").id, "quendal_a_v2");
  EXPECT_EQ(slugID("Org/Repo_1.5"), "org/repo-1-5");
  // Only the sha256 prefix is removed; a digest of another kind keeps its label.
  EXPECT_EQ(parseDigest("md5:1"), "md5:1");
  EXPECT_EQ(parseDigest(""), "");
}

// Case is ignored for both the ending and the "source" prefix. The ending must be the last thing
// in the name, which rules out "model.gguf.zip", and a directory in front is accepted.
TEST(Metadata, ModelAssets) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"model.gguf", true},     {"model.GGUF", true}, {"source.gguf", false},
               {"Source-x.gguf", false}, {"model.bin", false}, {"model.gguf.zip", false},
               {"sub/model.gguf", true}};
  for (const auto& c : cases) EXPECT_EQ(isModelAsset(c.name), c.want) << c.name;
}

TEST(HuggingFaceHelpers, Normalising) {
  // Repeats are judged after trimming: " /a/b/ " becomes "a/b", so the later "a/b" is dropped and
  // the first-seen order stays.
  EXPECT_EQ(normalizeHFRepos({" /a/b/ ", "", "a/b", "c/d", "  "}), (Tags{"a/b", "c/d"}));
  // Hyphens become underscores and letters upper case, which makes "q4-k-m" and " Q4_K_M " the
  // same entry.
  EXPECT_EQ(normalizeHFQuants({"q4-k-m", " Q4_K_M ", "", "q8_0"}), (Tags{"Q4_K_M", "Q8_0"}));

  struct Quant {
    std::string file;
    // Given in normalised form. A file without a quantisation is refused as soon as the list has
    // an entry, yet passes when the list is empty.
    Tags allowed;
    bool want;
  } quants[] = {
      {"x-Q8_0.gguf", {"Q4_K_M"}, false},
      {"x-q4_k_m.gguf", {"Q4_K_M"}, true},
      {"x-IQ4_XS.gguf", {"Q4_XS"}, true},
      {"x.gguf", {"Q4_K_M"}, false},
      {"x.gguf", {}, true},
  };
  for (const auto& q : quants) EXPECT_EQ(hfAllowedQuant(q.file, q.allowed), q.want) << q.file;

  // A string gates the repository unless it is blank or spells "false" in whatever case; null and
  // numbers do not gate.
  struct Gate {
    std::string json;
    bool want;
  } gates[] = {
      {"true", true},          {"false", false}, {R"("auto")", true}, {R"("manual")", true},
      {R"(" FALSE ")", false}, {R"("")", false}, {"null", false},     {"1", false}};
  for (const auto& g : gates) {
    EXPECT_EQ(hfModelGated(*jsonutil::Parse(g.json)), g.want) << g.json;
  }
}

TEST(HuggingFaceHelpers, PathsAndTexts) {
  EXPECT_EQ(repoPath("/ggml-org/gemma 3/"), "ggml-org/gemma%203");
  EXPECT_EQ(pathEscape("a/b;c,d?e@f:g=h+i$j&k~l"), "a%2Fb%3Bc%2Cd%3Fe@f:g=h+i$j&k~l");
  // The slash within the repository name stays a separator, but the one in the file name becomes
  // "%2F". The base URL's trailing slash is not doubled.
  EXPECT_EQ(hfDownloadURL("http://h/", "o/r", "dir/x y.gguf"),
            "http://h/o/r/resolve/main/dir%2Fx%20y.gguf?download=true");
  EXPECT_EQ(sanitizeTags({" GGUF ", "", "license:mit", "arxiv:1", "Text"}), (Tags{"gguf", "text"}));
  EXPECT_EQ(uniqueStrings({"a", " a ", "", "b", "a"}), (Tags{"a", "b"}));
  EXPECT_EQ(humanizeHFRepo("ggml-org/gemma-3n-E4B-it-GGUF"), "Gemma 3n E4B IT GGUF");
  EXPECT_EQ(humanizeHFRepo("o/my_model"), "My Model");
  EXPECT_EQ(humanizeHFRepo("  "), "");
  // The file name has no size, so the one in the repository name is used.
  EXPECT_EQ(inferParameterSize("o/gemma-3-12b-it", "x.gguf"), "12B");
  EXPECT_EQ(inferParameterSize("o/r", "x.gguf"), "");
  EXPECT_EQ(hfDescription("L", " base ", 8192),
            "Hugging Face GGUF build from L. Base model: base. Context: 8192 tokens.");
  EXPECT_EQ(hfDescription("", " ", 0), "");
  // Blank strings are skipped, but the chosen one comes back with its spaces.
  EXPECT_EQ(firstNonEmpty({" ", "", " x"}), " x");
}

}  // namespace
}  // namespace models
