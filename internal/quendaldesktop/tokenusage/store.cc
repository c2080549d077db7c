/*
 * Keeps token counts in one JSON document and turns them into sums per day or per month. Record
 * loads the whole document, adds to the current day's entry and writes everything back, while
 * Summary loads it and folds the days into periods. Both go through loadLocked and share one mutex
 * with Clear, so calls on one Store never interleave between a load and its write. The JSON
 * overloads fix the key names of the stored document and of the summary.
 */
#include "internal/quendaldesktop/tokenusage/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/jsonutil/json.h"

namespace tokenusage {

jsonutil::Json ToJson(const DailyRecord& r) {
  return jsonutil::Object()
      .Put("date", r.date)
      .Put("promptTokens", r.prompt_tokens)
      .Put("completionTokens", r.completion_tokens)
      .Put("totalTokens", r.total_tokens)
      .Put("requests", r.requests);
}

core::Status FromJson(const jsonutil::Json& j, DailyRecord& r) {
  jsonutil::ObjectReader rd(j);
  rd("date", r.date)("promptTokens", r.prompt_tokens)("completionTokens", r.completion_tokens)(
      "totalTokens", r.total_tokens)("requests", r.requests);
  return rd.status();
}

jsonutil::Json ToJson(const FileData& d) { return jsonutil::Object().Put("records", d.records); }

core::Status FromJson(const jsonutil::Json& j, FileData& d) {
  jsonutil::ObjectReader rd(j);
  rd("records", d.records);
  return rd.status();
}

jsonutil::Json ToJson(const Row& r) {
  return jsonutil::Object()
      .Put("period", r.period)
      .Put("requests", r.requests)
      .Put("promptTokens", r.prompt_tokens)
      .Put("completionTokens", r.completion_tokens)
      .Put("totalTokens", r.total_tokens);
}

jsonutil::Json ToJson(const Summary& s) {
  return jsonutil::Object()
      .Put("group", s.group)
      .Put("totalTokens", s.total_tokens)
      .Put("promptTokens", s.prompt_tokens)
      .Put("completionTokens", s.completion_tokens)
      .Put("requests", s.requests)
      .Put("rows", s.rows);
}

std::string NormalizeGroup(std::string_view group) {
  return std::string(core::ToLower(core::TrimSpace(group)) == kGroupMonth ? kGroupMonth
                                                                          : kGroupDay);
}

// The caller must already hold mu_, which is not recursive, so locking it again here would be
// undefined. With no document to decode the result has an empty record list, while a read or
// decode error goes back to the caller.
core::Result<FileData> Store::loadLocked() {
  FileData data;
  auto doc = TRY(jsonutil::ReadFile(path_));
  if (doc) TRY_WRAP(jsonutil::Decode(*doc, data), "decode " + path_);
  return data;
}

core::Status Store::Record(const core::ContextPtr&, int64_t prompt_tokens,
                           int64_t completion_tokens, int64_t total_tokens) {
  if (prompt_tokens == 0 && completion_tokens == 0 && total_tokens == 0) return {};
  const std::string day = core::FormatDate(now_(), /*utc=*/true);
  // This must come after the all-zero check. Counts 100, 20, 0 give a total of 120, but 10, 5, 16
  // keep 16, since a nonzero total is stored as given.
  if (total_tokens == 0) total_tokens = prompt_tokens + completion_tokens;

  // Held from the load to the write; otherwise two calls could load the same counts and the later
  // write would drop the other's turn.
  std::lock_guard lock(mu_);
  FileData data = TRY(loadLocked());
  auto it = std::find_if(data.records.begin(), data.records.end(),
                         [&](const DailyRecord& r) { return r.date == day; });
  if (it == data.records.end()) {
    data.records.push_back(DailyRecord{.date = day});
    // push_back may reallocate the vector and invalidates the old end iterator, so the new entry
    // is looked up again.
    it = std::prev(data.records.end());
  }
  it->prompt_tokens += prompt_tokens;
  it->completion_tokens += completion_tokens;
  it->total_tokens += total_tokens;
  it->requests += 1;
  TRY(core::MkdirAll(core::DirName(path_), 0755));
  return jsonutil::WriteFile(path_, ToJson(data), 0600);
}

core::Result<Summary> Store::Summary(std::string_view group) {
  tokenusage::Summary out;
  out.group = NormalizeGroup(group);
  const bool by_month = out.group == kGroupMonth;

  FileData data;
  {
    // The lock covers the load only, as the grouping below works on a local copy.
    std::lock_guard lock(mu_);
    data = TRY(loadLocked());
  }
  // std::map keeps the periods in ascending text order; read backwards for
  // the newest first.
  std::map<std::string, Row> periods;
  for (const auto& r : data.records) {
    std::string period = r.date;
    // Cuts "2026-03-10" to "2026-03". The size check matters because resize would pad a shorter
    // date with NUL characters.
    if (by_month && period.size() > 6) period.resize(7);
    Row& row = periods[period];
    row.period = period;
    row.requests += r.requests;
    row.prompt_tokens += r.prompt_tokens;
    row.completion_tokens += r.completion_tokens;
    row.total_tokens += r.total_tokens;
  }
  // Engages the optional, so a summary without records has an empty list instead of null.
  out.rows.emplace();
  for (auto it = periods.rbegin(); it != periods.rend(); ++it) {
    const Row& row = it->second;
    out.requests += row.requests;
    out.prompt_tokens += row.prompt_tokens;
    out.completion_tokens += row.completion_tokens;
    out.total_tokens += row.total_tokens;
    out.rows->push_back(row);
  }
  return out;
}

core::Status Store::Clear(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("remove", path_, errno));
  }
  return {};
}

}  // namespace tokenusage
