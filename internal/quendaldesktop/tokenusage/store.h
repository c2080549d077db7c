// Daily token usage of chat turns: one record per UTC day in
// token-usage.json, summed by day or by month for the settings page.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/timefmt.h"

namespace tokenusage {

inline constexpr std::string_view kFileName = "token-usage.json";

// The counts of one UTC day ("2006-01-02").
struct DailyRecord {
  std::string date;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t requests = 0;
  bool operator==(const DailyRecord&) const = default;
};

// The file: {"records": [...]}, in the order the days were first used.
struct FileData {
  std::vector<DailyRecord> records;
};

// One period of a summary: a day ("2006-01-02") or a month ("2006-01").
struct Row {
  std::string period;
  int64_t requests = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  bool operator==(const Row&) const = default;
};

inline constexpr std::string_view kGroupDay = "day";
inline constexpr std::string_view kGroupMonth = "month";

struct Summary {
  std::string group = std::string(kGroupDay);
  int64_t total_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t requests = 0;
  // Newest period first; nullopt is written as null.
  std::optional<std::vector<Row>> rows;
};

nlohmann::ordered_json ToJson(const DailyRecord& r);
core::Status FromJson(const nlohmann::ordered_json& j, DailyRecord& r);
nlohmann::ordered_json ToJson(const FileData& d);
core::Status FromJson(const nlohmann::ordered_json& j, FileData& d);
nlohmann::ordered_json ToJson(const Row& r);
// Keys in order "group", "totalTokens", "promptTokens", "completionTokens",
// "requests", "rows".
nlohmann::ordered_json ToJson(const Summary& s);

// "month" when the name, trimmed, is month in any letter case; else "day".
std::string NormalizeGroup(std::string_view group);

// The file store. Nothing is kept in memory besides the path: every call
// rereads the file and every record rewrites it whole (mode 0600).
class Store {
 public:
  using Clock = std::function<core::SystemTime()>;

  explicit Store(std::string path, Clock now = core::Now)
      : path_(std::move(path)), now_(std::move(now)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Adds one turn to today's record (UTC). All counts 0: nothing happens and
  // no file is touched. A total of 0 becomes prompt plus completion.
  core::Status Record(const core::ContextPtr& ctx, int64_t prompt_tokens, int64_t completion_tokens,
                      int64_t total_tokens);
  // The counts by "day" or "month" (see NormalizeGroup).
  core::Result<tokenusage::Summary> Summary(std::string_view group);
  // Deletes the file; a missing file is no failure.
  core::Status Clear(const core::ContextPtr& ctx);

 private:
  core::Result<FileData> loadLocked();

  std::mutex mu_;
  const std::string path_;
  const Clock now_;
};

}  // namespace tokenusage
