/*
 * Checks the registry's caching, fallback, cache file and filters against a provider with a fixed
 * list and a switch that makes it fail. The provider's call counter tells a cached answer from a
 * fetch. Steps within a test build on each other, as each leaves its list, age and last error in
 * the registry for the next, so their order matters.
 */
#include "internal/models/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace models {
namespace {

class ScriptedProvider : public Provider {
 public:
  explicit ScriptedProvider(std::vector<ModelRelease> list) : list_(std::move(list)) {}
  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr&) override {
    // Counted before the failure check, so failed fetches count too.
    calls++;
    if (fail) return core::Fail("provider down");
    return list_;
  }
  std::string Name() const override { return "scripted"; }
  // Both are public so that a test can read the count and flip the failure between registry calls.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::vector<ModelRelease> list_;
};

// The names and the file name derive from the id: "h2" gives "Display h2" and "h2.gguf", which the
// search cases in Filters rely on. The format starts as "gguf" for every entry.
ModelRelease Entry(std::string id, std::string provider, std::string source,
                   std::string family = "", std::vector<std::string> tags = {}) {
  ModelRelease m;
  m.id = id;
  m.name = id;
  m.display_name = "Display " + id;
  m.provider = provider;
  m.source = source;
  m.family = family;
  m.filename = id + ".gguf";
  m.format = "gguf";
  m.tags = tags;
  return m;
}

std::vector<std::string> Ids(const std::vector<ModelRelease>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Ten minutes, far longer than a test runs, so no list gets too old under this limit.
constexpr std::chrono::seconds kTTL{600};

TEST(Registry, CachesAndFallsBack) {
  auto a = std::make_shared<ScriptedProvider>(std::vector<ModelRelease>{
      Entry("x", "quendal", "quendal"), Entry("y", "quendal", "quendal")});
  auto b = std::make_shared<ScriptedProvider>(std::vector<ModelRelease>{
      Entry("y", "huggingface", "hugging-face"), Entry("z", "huggingface", "hugging-face")});
  // The null between the two must be dropped without changing their order, which decides who wins
  // the shared id "y".
  auto reg = NewRegistry({a, nullptr, b}, {.cache_ttl = kTTL});
  auto ctx = core::Context::Background();

  // Before any good fetch a failure is the provider's error.
  b->fail = true;
  // Here a answers and b fails; the entries of a alone must not be served.
  auto r = reg->ListModels(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provider down");
  EXPECT_FALSE(reg->Refresh(ctx));
  b->fail = false;

  // The first provider wins an id; a fresh cache answers without a fetch.
  r = reg->ListModels(ctx, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"x", "y", "z"}));
  // Both providers offer "y", and the provider field shows that the copy from a was kept.
  EXPECT_EQ((*r)[1].provider, "quendal");
  // By now a was asked three times, twice while b was failing and once for the good list; the
  // checks below compare with this count.
  int calls = a->calls;
  ASSERT_TRUE(reg->ListModels(ctx, {}));
  EXPECT_EQ(a->calls, calls);
  // Refresh fetches even when fresh.
  ASSERT_TRUE(reg->Refresh(ctx));
  EXPECT_EQ(a->calls, calls + 1);

  // Stale data wins over an error for reads; a refresh says it failed.
  b->fail = true;
  auto failed = reg->Refresh(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "provider down");
  // The failed refresh left the list and its age alone, so the cache answers this read. The filter
  // finds "z" through its provider, as its source is spelled "hugging-face"; "y" is absent because
  // the kept copy came from a.
  auto stale = reg->ListModels(ctx, {.source = "huggingface"});
  ASSERT_TRUE(stale);
  EXPECT_EQ(Ids(*stale), (std::vector<std::string>{"z"}));

  auto got = reg->GetModel(ctx, "z");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, "hugging-face");
  EXPECT_FALSE(reg->GetModel(ctx, "nope"));
}

TEST(Registry, LastGoodListSurvivesARestartAndTheFailureIsKept) {
  testutil::TempDir dir;
  const std::string cache = dir.Sub("model-catalog.json");
  auto ctx = core::Context::Background();
  // Fields that Entry leaves unset are filled in, so the comparison after the restart shows that
  // they survive the trip through the file.
  ModelRelease full = Entry("x", "quendal", "quendal", "gemma", {"chat"});
  full.download_url = "https://example.test/x.gguf";
  full.size_bytes = 42;
  full.sha256 = "ab";
  full.created_at = *core::ParseRFC3339("2025-01-02T03:04:05Z");
  auto p =
      std::make_shared<ScriptedProvider>(std::vector<ModelRelease>{full, Entry("y", "q", "q")});
  {
    auto reg = NewRegistry({p}, {.cache_ttl = kTTL, .cache_path = cache});
    EXPECT_EQ(reg->Status().last_error, "");
    // The constructor does not ask the providers, so before the first read there is neither a time
    // nor an error.
    EXPECT_FALSE(reg->Status().fetched_at);
    ASSERT_TRUE(reg->ListModels(ctx, {}));
    EXPECT_EQ(reg->Status().last_error, "");
    EXPECT_TRUE(reg->Status().fetched_at);
  }

  // The next run is offline: the list of the last run is served and the
  // reason is kept.
  p->fail = true;
  // A second registry on the same path plays the restart. Its constructor loads the file, but the
  // list has no age and counts as stale, so the read below still tries the provider and records
  // the failure.
  auto reg = NewRegistry({p}, {.cache_ttl = kTTL, .cache_path = cache});
  auto served = reg->ListModels(ctx, {});
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_EQ(Ids(*served), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*served)[0], full);
  EXPECT_EQ(reg->Status().last_error, "provider down");
  // This time can only come from the file, as no fetch has succeeded in this registry.
  EXPECT_TRUE(reg->Status().fetched_at);
  EXPECT_FALSE(reg->Refresh(ctx));  // the list stays served, but the refresh failed
  EXPECT_EQ(Ids(*reg->ListModels(ctx, {})), (std::vector<std::string>{"x", "y"}));

  // Back online: the reason goes.
  p->fail = false;
  ASSERT_TRUE(reg->Refresh(ctx));
  EXPECT_EQ(reg->Status().last_error, "");

  // A broken file is no list.
  std::ofstream(cache) << "{broken";
  // The temporary stream closes at the end of its statement, so the broken text is on disk before
  // the next registry reads it. With the provider down too, nothing is left to serve.
  p->fail = true;
  auto broken = NewRegistry({p}, {.cache_ttl = kTTL, .cache_path = cache});
  EXPECT_FALSE(broken->ListModels(ctx, {}));
  EXPECT_EQ(broken->Status().last_error, "provider down");
}

TEST(Registry, ExpiryAndEmptyLists) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<ModelRelease>{});
  auto reg = NewRegistry({p}, {.cache_ttl = kTTL});
  auto ctx = core::Context::Background();
  // An empty list is stored but never fresh.
  ASSERT_TRUE(reg->ListModels(ctx, {}));
  ASSERT_TRUE(reg->ListModels(ctx, {}));
  // Two reads make two fetches, however recent the first one was.
  EXPECT_EQ(p->calls, 2);

  auto q = std::make_shared<ScriptedProvider>(std::vector<ModelRelease>{Entry("a", "p", "s")});
  // An age is never below a limit of 0, so both reads fetch although the list is not empty.
  auto expired = NewRegistry({q}, {.cache_ttl = std::chrono::nanoseconds(0)});
  ASSERT_TRUE(expired->ListModels(ctx, {}));
  ASSERT_TRUE(expired->ListModels(ctx, {}));
  EXPECT_EQ(q->calls, 2);

  // No provider at all: an empty list without error.
  auto none = NewRegistry({nullptr}, {.cache_ttl = kTTL});
  auto r = none->ListModels(ctx, {});
  ASSERT_TRUE(r);
  // With the null erased, the fetch loops over nothing and succeeds.
  EXPECT_TRUE(r->empty());
}

TEST(Registry, Filters) {
  std::vector<ModelRelease> list = {
      Entry("q1", "quendal", "quendal", "qwen", {"code"}),
      Entry("h1", "huggingface", "hugging-face", "Gemma", {"vision"}),
      Entry("h2", "huggingface", "hugging-face", "qwen"),
  };
  // Only "h2" differs in format, so the "GGUF" case must leave it out.
  list[2].format = "ggml";
  struct Case {
    ModelFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"q1", "h1", "h2"}},
      {{.source = "QUENDAL"}, {"q1"}},
      {{.source = "huggingface"}, {"h1", "h2"}},
      {{.source = "hugging-face"}, {"h1", "h2"}},
      {{.format = "GGUF"}, {"q1", "h1"}},
      {{.family = "gemma"}, {"h1"}},
      {{.search = "  VISION "}, {"h1"}},
      {{.search = "display q"}, {"q1"}},
      {{.search = "h2.gguf"}, {"h2"}},
      {{.search = " "}, {"q1", "h1", "h2"}},
      {{.source = "quendal", .family = "gemma"}, {}},
  };
  // "huggingface" and "hugging-face" find the same two entries, one through the provider and one
  // through the source. The last case matches each field on some entry but both on none, so it
  // comes back empty.
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(filterModels(list, c.filter)), c.want)
        << c.filter.source << "|" << c.filter.format << "|" << c.filter.search << "|"
        << c.filter.family;
  }
}

}  // namespace
}  // namespace models
