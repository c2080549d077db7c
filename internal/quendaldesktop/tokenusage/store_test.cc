/*
 * Runs the store against a real file in a temporary directory, with a clock the tests set by hand.
 * The fixture's helpers record a turn at a chosen instant and return summaries as JSON, which the
 * tests compare with expected documents. Covered are the UTC day boundary, grouping, clearing,
 * undecodable files and concurrent turns.
 */
#include "internal/quendaldesktop/tokenusage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace tokenusage {
namespace {

core::SystemTime At(std::string_view rfc3339) {
  auto t = core::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : core::SystemTime{};
}

// Member order matters: path_ is built from dir_, and store_ from path_. The clock lambda reads
// now_ on each call, so assigning now_ moves the store's time without rebuilding it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_.Sub("app/token-usage.json")), store_(path_, [this] { return now_; }) {}

  void RecordAt(std::string_view when, int64_t p, int64_t c, int64_t t) {
    now_ = At(when);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(store_.Record(core::Context::Background(), p, c, t)) << when;
  }
  jsonutil::Json SummaryJSON(std::string_view group) {
    auto s = store_.Summary(group);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? ToJson(*s) : jsonutil::Json();
  }

  testutil::TempDir dir_;
  std::string path_;
  core::SystemTime now_ = At("2026-03-10T12:00:00Z");
  Store store_;
};

TEST_F(StoreTest, RecordsPerUTCDay) {
  {
    // A zone far from UTC: the day is the UTC day whatever the local date.
    testutil::ScopedEnv tz("TZ", "Pacific/Kiritimati");
    ::tzset();
    RecordAt("2026-03-10T00:00:00Z", 0, 0, 0);
    EXPECT_FALSE(testutil::ReadFileOrEmpty(path_).size()) << "zero usage writes no file";
    EXPECT_FALSE(core::PathExists(path_));

    RecordAt("2026-03-09T23:59:59Z", 100, 20, 0);  // total 0 becomes 120
    // The given total of 16 is kept although 10 + 5 is 15.
    RecordAt("2026-03-10T00:00:00Z", 10, 5, 16);
    // 13:00 at +14:00 is 23:00 UTC on the 9th, so that day ends at 101 prompt, 21 completion and
    // 122 total tokens.
    RecordAt("2026-03-10T13:00:00+14:00", 1, 1, 2);  // still 2026-03-09 in UTC
    // A total alone is enough to count as a turn: the 10th reaches 16 + 7 = 23 tokens and two
    // requests, with its other counts unchanged.
    RecordAt("2026-03-10T18:00:00Z", 0, 0, 7);
  }
  ::tzset();

  auto doc = jsonutil::ReadFile(path_);
  ASSERT_TRUE(doc && *doc);
  // Parsing the file and marshalling it again must give the same bytes, which pins the layout as
  // well as the values.
  EXPECT_EQ(jsonutil::MarshalFile(**doc), testutil::ReadFileOrEmpty(path_));
  EXPECT_EQ(**doc, jsonutil::Parse(R"({"records":[
    {"date":"2026-03-09","promptTokens":101,"completionTokens":21,"totalTokens":122,"requests":2},
    {"date":"2026-03-10","promptTokens":10,"completionTokens":5,"totalTokens":23,"requests":2}]})")
                       .value());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, SummariesByDayAndMonth) {
  RecordAt("2026-01-31T23:00:00Z", 1, 2, 3);
  RecordAt("2026-02-01T01:00:00Z", 10, 20, 30);
  RecordAt("2026-02-28T10:00:00Z", 100, 200, 300);
  RecordAt("2026-02-28T11:00:00Z", 1000, 2000, 3000);
  // The oldest day is recorded last, so file order differs from date order and the expected rows
  // show that the summary sorts by period.
  RecordAt("2025-12-31T23:59:59Z", 5, 5, 10);

  const auto day = jsonutil::Parse(R"({"group":"day","totalTokens":3343,"promptTokens":1116,
    "completionTokens":2227,"requests":5,"rows":[
    {"period":"2026-02-28","requests":2,"promptTokens":1100,"completionTokens":2200,"totalTokens":3300},
    {"period":"2026-02-01","requests":1,"promptTokens":10,"completionTokens":20,"totalTokens":30},
    {"period":"2026-01-31","requests":1,"promptTokens":1,"completionTokens":2,"totalTokens":3},
    {"period":"2025-12-31","requests":1,"promptTokens":5,"completionTokens":5,"totalTokens":10}]})");
  const auto month = jsonutil::Parse(R"({"group":"month","totalTokens":3343,"promptTokens":1116,
    "completionTokens":2227,"requests":5,"rows":[
    {"period":"2026-02","requests":3,"promptTokens":1110,"completionTokens":2220,"totalTokens":3330},
    {"period":"2026-01","requests":1,"promptTokens":1,"completionTokens":2,"totalTokens":3},
    {"period":"2025-12","requests":1,"promptTokens":5,"completionTokens":5,"totalTokens":10}]})");
  // The cases hold references to the parsed documents above, which must outlive them. Only
  // "month", after trimming and lowercasing, selects months; "months" and "week" fall back to
  // days.
  struct Case {
    std::string group;
    const jsonutil::Json& want;
  } cases[] = {
      {"", *day},        {"day", *day},        {"week", *day},    {"months", *day},
      {"month", *month}, {" MONTH\n", *month}, {"Month", *month},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummaryJSON(c.group), c.want) << "group " << c.group;
  }
}

TEST_F(StoreTest, EmptyClearAndBrokenFile) {
  // No file: the day group, zero totals and an empty list of rows.
  EXPECT_EQ(jsonutil::Marshal(SummaryJSON("month")),
            R"({"group":"month","totalTokens":0,"promptTokens":0,"completionTokens":0,)"
            R"("requests":0,"rows":[]})");
  auto ctx = core::Context::Background();
  EXPECT_TRUE(store_.Clear(ctx));
  RecordAt("2026-03-10T12:00:00Z", 1, 1, 2);
  EXPECT_TRUE(store_.Clear(ctx));
  EXPECT_FALSE(core::PathExists(path_));
  EXPECT_TRUE(store_.Clear(ctx));
  RecordAt("2026-03-11T12:00:00Z", 3, 4, 0);
  // 3 + 4 gives 7, and the single row below shows that the cleared day did not come back.
  EXPECT_EQ(SummaryJSON("day")["totalTokens"], 7);
  EXPECT_EQ(SummaryJSON("day")["rows"].size(), 1u);

  // A file that does not decode fails every read and is left as it was.
  for (std::string broken : {"{not json", R"({"records":{"date":1}})", "   \n"}) {
    // The three texts are invalid syntax, valid JSON whose records are an object instead of a
    // list, and whitespace only.
    dir_.Write("app/token-usage.json", broken);
    EXPECT_FALSE(store_.Record(ctx, 1, 1, 1)) << broken;
    EXPECT_FALSE(store_.Summary("day")) << broken;
    // Record returns on the failed load, before it reaches its write, so the bytes stay the same.
    EXPECT_EQ(testutil::ReadFileOrEmpty(path_), broken);
  }
  // A zero-byte file reads as no records.
  dir_.Write("app/token-usage.json", "");
  EXPECT_EQ(SummaryJSON("day")["rows"].size(), 0u);
}

// Eight threads record ten turns each, so 80 requests of 1 + 2 tokens must add up to 240. A lost
// update would lower both sums.
TEST_F(StoreTest, ConcurrentTurnsAreAllCounted) {
  std::vector<std::jthread> turns;
  for (int i = 0; i < 8; ++i) {
    turns.emplace_back([this] {
      for (int j = 0; j < 10; ++j) ASSERT_TRUE(store_.Record(core::Context::Background(), 1, 2, 0));
    });
  }
  // Destroying the jthreads joins them, so every write is done before the summary is read.
  turns.clear();
  auto s = SummaryJSON("day");
  EXPECT_EQ(s["requests"], 80);
  EXPECT_EQ(s["totalTokens"], 240);
}

// A default Summary leaves its rows unset and gives null, unlike the empty list that the store
// returns when it has no records.
TEST(SummaryJSON, NoRowsIsNull) {
  EXPECT_EQ(jsonutil::Marshal(ToJson(Summary{})),
            R"({"group":"day","totalTokens":0,"promptTokens":0,"completionTokens":0,)"
            R"("requests":0,"rows":null})");
}

}  // namespace
}  // namespace tokenusage
