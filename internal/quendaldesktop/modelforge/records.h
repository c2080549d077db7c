// The model forge's records: personalities that shape the chat's system
// prompt, datasets of chat-format training examples and training-job
// descriptions for an outside trainer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace modelforge {

struct Personality {
  std::string id;
  std::string name;
  std::string emoji;
  std::string role;
  std::string tone;
  std::vector<std::string> strengths;
  std::vector<std::string> weaknesses;
  std::vector<std::string> rules;
  std::string system_prompt;
  std::vector<std::string> example_phrases;
  std::string preferred_model;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;

  // The trimmed system prompt when there is one; otherwise a prompt made of
  // the role (or name), tone and rules. "" when none of them is set.
  std::string EffectiveSystemPrompt() const;
};

inline constexpr std::string_view validRoles[] = {"system", "user", "assistant"};

struct ExampleMessage {
  std::string role;
  std::string content;
};

struct DatasetExample {
  std::string id;
  std::vector<ExampleMessage> messages;
  std::vector<std::string> tags;
};

struct Dataset {
  std::string id;
  std::string name;
  std::string personality_id;
  std::vector<DatasetExample> examples;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
};

// The list form of a dataset: its examples counted, not shown.
struct DatasetView {
  std::string id;
  std::string name;
  std::string personality_id;
  int64_t examples_count = 0;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;
};
DatasetView view(const Dataset& d);

using TrainingMethod = std::string;
inline constexpr std::string_view kMethodPromptOnly = "prompt-only";
inline constexpr std::string_view kMethodLoRA = "lora";
inline constexpr std::string_view kMethodQLoRA = "qlora";
bool validMethod(std::string_view m);

inline constexpr std::string_view kJobDraft = "draft";
inline constexpr std::string_view kJobReady = "ready";

struct TrainingJob {
  std::string id;
  std::string name;
  TrainingMethod method;
  std::string base_model;
  std::string personality_id;
  std::string dataset_id;
  std::string output_path;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct ValidationResult {
  bool ok = false;
  int64_t examples_count = 0;
  std::vector<std::string> issues;
};

jsonutil::Json ToJson(const Personality& p);
jsonutil::Json ToJson(const ExampleMessage& m);
jsonutil::Json ToJson(const DatasetExample& e);
jsonutil::Json ToJson(const Dataset& d);
jsonutil::Json ToJson(const DatasetView& v);
jsonutil::Json ToJson(const TrainingJob& j);
jsonutil::Json ToJson(const ValidationResult& r);
core::Status FromJson(const jsonutil::Json& j, Personality& p);
core::Status FromJson(const jsonutil::Json& j, ExampleMessage& m);
core::Status FromJson(const jsonutil::Json& j, DatasetExample& e);
core::Status FromJson(const jsonutil::Json& j, Dataset& d);
core::Status FromJson(const jsonutil::Json& j, TrainingJob& t);

}  // namespace modelforge
