/*
 * Runs the GitHub and Hugging Face providers against a fake catalog server. Each test first sets a
 * reply for every path it needs, then builds a provider with the server's URL as its base, calls
 * ListModels, and checks the entries or the error. The server also records requests, which lets
 * the tests check headers and the number of calls. Replies must be set before ListModels runs, and
 * the server has to outlive that call.
 */
#include <gtest/gtest.h>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/models/github.h"
#include "internal/models/huggingface.h"

namespace models {
namespace {

// Two of the four assets are model files. "source.gguf" and "notes.txt" must drop out, and
// "model.GGUF" tests the ending in upper case together with an empty digest.
const char* kRelease = R"({
  "tag_name": "v0.0.1",
  "body": "notes",
  "assets": [
    {"name": "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf", "size": 4683,
     "browser_download_url": "https://dl/q.gguf", "digest": "sha256:abc123"},
    {"name": "model.GGUF", "size": 7, "browser_download_url": "https://dl/m", "digest": ""},
    {"name": "source.gguf", "size": 1, "browser_download_url": "https://dl/s"},
    {"name": "notes.txt", "size": 1, "browser_download_url": "https://dl/n"}
  ]
})";

// The default tag matches the path and "tag_name" used with kRelease; other tests pass their own
// tag to reach another reply.
GitHubReleaseConfig GitHubAt(const fakecatalog::Server& srv, std::string tag = "v0.0.1") {
  return {.owner = "acme",
          .repo = "quendal-models",
          .tag = tag,
          .enabled = true,
          .api_base_url = srv.url()};
}

TEST(GitHubProvider, ListsModelAssets) {
  fakecatalog::Server srv;
  srv.Set("/repos/acme/quendal-models/releases/tags/v0.0.1", {.body = kRelease});
  auto p = NewGitHubReleaseProvider(GitHubAt(srv));
  // Stops the test on a null provider, since the next line dereferences it.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "quendal");
  auto list = p->ListModels(core::Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const auto& q = (*list)[0];
  EXPECT_EQ(q.id, "quendal_qwen2-5-coder-7b-instruct-q4-k-m_0.0.1");
  // The "sha256:" prefix of the reply is gone.
  EXPECT_EQ(q.sha256, "abc123");
  EXPECT_EQ(q.size_bytes, 4683);
  EXPECT_EQ(q.download_url, "https://dl/q.gguf");
  EXPECT_EQ((*list)[1].id, "quendal_model_0.0.1");
  // An empty digest is no error; the entry is listed without a checksum.
  EXPECT_EQ((*list)[1].sha256, "");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].accept, "application/vnd.github+json");
  EXPECT_EQ(reqs[0].user_agent, "zorvak-manager");
  EXPECT_EQ(reqs[0].authorization, "");
}

TEST(GitHubProvider, VersionsAndFailures) {
  fakecatalog::Server srv;
  // Without "tag_name" the configured tag is the version.
  srv.Set("/repos/acme/quendal-models/releases/tags/v9",
          {.body = R"({"assets":[{"name":"a.gguf","size":1,"browser_download_url":"u"}]})"});
  auto list =
      NewGitHubReleaseProvider(GitHubAt(srv, "v9"))->ListModels(core::Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].version, "v9");
  // The fallback version is treated like one from the reply: it keeps its "v" in the entry and
  // loses it in the id.
  EXPECT_EQ((*list)[0].id, "quendal_a_9");

  // The reply has 2 spaces, 600 x's and 2 spaces. A cut to 512 bytes before trimming leaves 512 -
  // 2 = 510 x's, the number wanted below. The check is a substring search, so it proves at least
  // that many, not an upper limit.
  srv.Set("/repos/acme/quendal-models/releases/tags/v1",
          {.status = 404, .body = "  " + std::string(600, 'x') + "  "});
  // A wrong type under "assets" must give an error that names the field, whereas the next reply,
  // with no "assets" at all, is a valid release with an empty list.
  srv.Set("/repos/acme/quendal-models/releases/tags/v2", {.body = R"({"assets": 5})"});
  srv.Set("/repos/acme/quendal-models/releases/tags/v3", {.body = R"({"tag_name":"v3"})"});
  struct Case {
    // An empty want_error means the call has to succeed.
    std::string tag, want_error;
    size_t want_count;
  } cases[] = {
      {"v1", "github release API: 404 Not Found: " + std::string(510, 'x'), 0},
      {"v2", "assets", 0},
      {"v3", "", 0},
  };
  for (const auto& c : cases) {
    auto r =
        NewGitHubReleaseProvider(GitHubAt(srv, c.tag))->ListModels(core::Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.tag << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.want_count);
    } else {
      ASSERT_FALSE(r) << c.tag;
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
  }
  // A transport failure comes back as the client's error.
  GitHubReleaseConfig dead = GitHubAt(srv);
  // Port 1 on the loopback address is expected to have no listener, so the connection fails at
  // once and no outside network is needed.
  dead.api_base_url = "http://127.0.0.1:1";
  auto r = NewGitHubReleaseProvider(dead)->ListModels(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Get \"http://127.0.0.1:1/repos/"), std::string::npos);

  // Each row leaves one of owner, repository and tag blank, and none of them may yield a provider.
  for (auto cfg : {GitHubReleaseConfig{"", "r", "t"}, GitHubReleaseConfig{"o", " ", "t"},
                   GitHubReleaseConfig{"o", "r", ""}}) {
    EXPECT_FALSE(NewGitHubReleaseProvider(cfg));
  }
}

// Several values are there to force a fallback: "lastModified" cannot be parsed, so "createdAt"
// counts, and "totalFileSize" is 0, so "total" counts. "gguf" stands in both tag lists to test
// that it is kept once. " model.gguf " has no quantisation and falls to the allowed list.
const char* kGemmaRepo = R"({
  "id": "ggml-org/gemma-3n-E4B-it-GGUF",
  "gated": false,
  "disabled": false,
  "lastModified": "bad time",
  "createdAt": "2025-06-01T10:00:00.000Z",
  "tags": ["gguf", "Text-Generation", "arxiv:1234", "license:x", " "],
  "cardData": {"base_model": "google/gemma-3n-E4B-it", "license": " Gemma ", "tags": ["gguf", "vision"]},
  "gguf": {"architecture": "Gemma3", "context_length": 32768, "total": 999, "totalFileSize": 0},
  "siblings": [
    {"rfilename": "gemma-3n-E4B-it-Q4_K_M.gguf"},
    {"rfilename": "gemma-3n-E4B-it-Q8_0.gguf"},
    {"rfilename": "README.md"},
    {"rfilename": " model.gguf "}
  ]
})";

// The configuration is untidy on purpose: slashes around a repository, a hyphenated quantisation,
// spaces around the token and a trailing slash on the base URL. The results below hold only if all
// of these are normalised.
TEST(HuggingFaceProvider, ListsRepositories) {
  fakecatalog::Server srv;
  srv.Set("/api/models/ggml-org/gemma-3n-E4B-it-GGUF", {.body = kGemmaRepo});
  srv.Set("/api/models/o/gated",
          {.body = R"({"gated":"auto","siblings":[{"rfilename":"a.gguf"}]})"});
  srv.Set("/api/models/o/off",
          {.body = R"({"disabled":true,"siblings":[{"rfilename":"a.gguf"}]})"});
  auto p = NewHuggingFaceProvider({.enabled = true,
                                   .repos = {"/ggml-org/gemma-3n-E4B-it-GGUF/", "o/gated", "o/off"},
                                   .allowed_quants = {"q4-k-m"},
                                   .token = " secret ",
                                   .base_url = srv.url() + "/"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "huggingface");
  auto list = p->ListModels(core::Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  // The gated and the disabled repository add no entry, and neither makes the call fail.
  ASSERT_EQ(list->size(), 1u);  // Q8_0 and the file without a quantisation are not allowed
  const auto& m = (*list)[0];
  // Built from "hf_", the slug of the repository and the slug of the file name without its
  // extension. The slash survives because slugID changes only letter case, "." and "_".
  EXPECT_EQ(m.id, "hf_ggml-org/gemma-3n-e4b-it-gguf_gemma-3n-e4b-it-q4-k-m");
  // The repository's readable name follows in brackets after the file's own.
  EXPECT_EQ(m.name, "Gemma 3n E4B IT Q4_K_M (Gemma 3n E4B IT GGUF)");
  EXPECT_EQ(m.display_name, m.name);
  EXPECT_EQ(m.provider, "huggingface");
  EXPECT_EQ(m.source, "hugging-face");
  // The version field holds the repository name, in its original case.
  EXPECT_EQ(m.version, "ggml-org/gemma-3n-E4B-it-GGUF");
  EXPECT_EQ(m.filename, "gemma-3n-E4B-it-Q4_K_M.gguf");
  EXPECT_EQ(m.download_url, srv.url() +
                                "/ggml-org/gemma-3n-E4B-it-GGUF/resolve/main/"
                                "gemma-3n-E4B-it-Q4_K_M.gguf?download=true");
  EXPECT_EQ(m.source_url, srv.url() + "/ggml-org/gemma-3n-E4B-it-GGUF");
  EXPECT_EQ(m.size_bytes, 999);
  // Taken from the file name; the architecture "Gemma3" would have given "gemma3".
  EXPECT_EQ(m.family, "gemma");
  EXPECT_EQ(m.parameter_size, "4B");  // from "E4B" in the name
  EXPECT_EQ(m.quantization, "Q4_K_M");
  // The tags from the file name come first, then "huggingface", the repository's tags, the card's
  // tags, the context length and the licence. "arxiv:1234" and "license:x" are dropped, so the
  // licence shown is the card's " Gemma ", trimmed and in lower case.
  EXPECT_EQ(m.tags, (std::vector<std::string>{"quendal", "gguf", "llama.cpp", "chat", "talking",
                                              "design", "huggingface", "text-generation", "vision",
                                              "ctx:32768", "license:gemma"}));
  EXPECT_EQ(m.description,
            "Hugging Face GGUF build from Gemma 3n E4B IT GGUF. Base model: "
            "google/gemma-3n-E4B-it. Context: 32768 tokens.");
  ASSERT_TRUE(m.created_at);
  EXPECT_EQ(core::FormatRFC3339(*m.created_at, true), "2025-06-01T10:00:00Z");

  auto reqs = srv.Requests();
  // One request for each repository, including the two without entries: their "gated" and
  // "disabled" flags are known only from the reply.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].authorization, "Bearer secret");
  EXPECT_EQ(reqs[0].user_agent, "zorvak-tidewell");
  EXPECT_EQ(reqs[0].accept, "application/json");
}

// A hub that refuses the token and quotes it back: the error (logged, shown
// on the Models page) shows no token.
TEST(HuggingFaceProvider, ARefusalThatQuotesTheTokenShowsNoToken) {
  const std::string token = "hub-tok-0123456789abcdef";
  fakecatalog::Server srv;
  srv.Set("/api/models/o/r", {.status = 401, .body = "invalid token " + token + " for o/r"});
  auto bad = NewHuggingFaceProvider(
                 {.enabled = true, .repos = {"o/r"}, .token = token, .base_url = srv.url()})
                 ->ListModels(core::Context::Background());
  ASSERT_FALSE(bad);
  // The whole message is compared, so a leftover piece of the token would fail the test. The
  // status and the rest of the hub's text must stay readable.
  EXPECT_EQ(bad.error().message(),
            "hugging face model API: 401 Unauthorized: invalid token •••• for o/r");
}

TEST(HuggingFaceProvider, FamilyFromArchitectureAndFailures) {
  fakecatalog::Server srv;
  // "model" is the first "-" part, so the architecture is not used; "_x"
  // has no family at all and takes it.
  srv.Set("/api/models/o/arch", {.body = R"({"gguf":{"architecture":" Gemma3 ","totalFileSize":5},
                      "siblings":[{"rfilename":"model.gguf"},{"rfilename":"-x.gguf"}]})"});
  srv.Set("/api/models/o/bad-type", {.body = R"({"siblings":"nope"})"});
  srv.Set("/api/models/o/down", {.status = 503, .body = "busy"});
  auto list = NewHuggingFaceProvider({.enabled = true, .repos = {"o/arch"}, .base_url = srv.url()})
                  ->ListModels(core::Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].family, "model");
  // inferFamily gives "unknown" for "-x", and the architecture " Gemma3 " then steps in, trimmed
  // and in lower case.
  EXPECT_EQ((*list)[1].family, "gemma3");
  // A "totalFileSize" above zero is used as the size; this reply has no "total".
  EXPECT_EQ((*list)[0].size_bytes, 5);
  // A reply without dates leaves the field unset and does not fail.
  EXPECT_FALSE((*list)[0].created_at);
  EXPECT_EQ(srv.Requests()[0].authorization, "");  // no token, no header

  // The first failing repository fails the whole list.
  auto bad =
      NewHuggingFaceProvider(
          {.enabled = true, .repos = {"o/arch", "o/down", "o/bad-type"}, .base_url = srv.url()})
          ->ListModels(core::Context::Background());
  ASSERT_FALSE(bad);
  // The entries already read from "o/arch" are not returned. The message is that of "o/down",
  // second in the list, and not the type error "o/bad-type" would cause.
  EXPECT_EQ(bad.error().message(), "hugging face model API: 503 Service Unavailable: busy");
  bad = NewHuggingFaceProvider({.enabled = true, .repos = {"o/bad-type"}, .base_url = srv.url()})
            ->ListModels(core::Context::Background());
  ASSERT_FALSE(bad);
  // The error has to name the field with the wrong type.
  EXPECT_NE(bad.error().message().find("siblings"), std::string::npos) << bad.error().message();

  EXPECT_FALSE(NewHuggingFaceProvider({.enabled = false, .repos = {"o/r"}}));
  // " / " and "" both normalise to nothing, so no repository is left.
  EXPECT_FALSE(NewHuggingFaceProvider({.enabled = true, .repos = {" / ", ""}}));
  auto def = NewHuggingFaceProvider({.enabled = true, .repos = {"o/r"}, .base_url = "  "});
  // The default root is filled in when the provider is built, so the config shows it without a
  // request to the real hub.
  EXPECT_EQ(def->config().base_url, "https://huggingface.co");
}

}  // namespace
}  // namespace models
