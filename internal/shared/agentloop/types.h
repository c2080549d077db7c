// Records shared by the agent loop and its callers: the conversation
// messages, one executed tool step and the token counts of a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/shared/jsonutil/json.h"

namespace agentloop {

// The decoded argument object of one tool call. Numbers are held as doubles
// and nested objects keep their keys sorted, as a decoded JSON map would.
using Args = std::map<std::string, jsonutil::Json>;

// One chat message inside the loop. Images are passed on to the model
// unchanged; the loop only counts them.
struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  std::vector<std::string> images;
  bool operator==(const Message&) const = default;
};

// One executed tool step. A step failed when `error` is not empty.
struct StepTrace {
  std::string tool;  // the name as the model wrote it
  Args args;
  std::string observation;  // after truncation
  std::string error;
  bool operator==(const StepTrace&) const = default;
};
// Keys "tool", "args", "observation", "error"; all but "tool" left out when
// empty.
jsonutil::Json ToJson(const StepTrace& s);

// Token counts reported by the model server, summed over one run.
struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  bool IsZero() const { return prompt_tokens == 0 && completion_tokens == 0 && total_tokens == 0; }
  bool operator==(const TokenUsage&) const = default;
};
// Keys "promptTokens", "completionTokens", "totalTokens", each left out when
// zero.
jsonutil::Json ToJson(const TokenUsage& u);

}  // namespace agentloop
