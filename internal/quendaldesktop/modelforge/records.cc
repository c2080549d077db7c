/*
 * Turns the forge's records into JSON and back, and derives a personality's system prompt when
 * none was written. The store saves and loads its lists through these conversions, and the
 * personality package uses the same ToJson. Each key is spelled once for writing and once for
 * reading, and the two must agree: the store rewrites a whole list on each change, so a field that
 * is not read back is lost at the next save.
 */
#include "internal/quendaldesktop/modelforge/records.h"

#include <algorithm>

#include "internal/shared/core/strings.h"

namespace modelforge {

std::string Personality::EffectiveSystemPrompt() const {
  std::string_view prompt = core::TrimSpace(system_prompt);
  if (!prompt.empty()) return std::string(prompt);
  std::string out;
  // The role is preferred to the name. With role "a guide", tone "warm" and rules "r1" and "r2"
  // the result is "You are a guide. Your tone is warm. Rules: r1; r2."
  if (!role.empty()) {
    out = "You are " + role + ".";
  } else if (!name.empty()) {
    out = "You are " + name + ".";
  }
  if (!tone.empty()) out += " Your tone is " + tone + ".";
  if (!rules.empty()) out += " Rules: " + core::Join(rules, "; ") + ".";
  // The tone and rules parts start with a space, which would lead the text when neither role nor
  // name is set.
  return core::TrimSpaceCopy(out);
}

DatasetView view(const Dataset& d) {
  // Filled by position, in the field order of DatasetView. Several neighbours are strings, so the
  // compiler would not notice two of them swapped.
  return DatasetView{
      d.id,   d.name,       d.personality_id, static_cast<int64_t>(d.examples.size()),
      d.tags, d.created_at, d.updated_at};
}

// Compares exactly, so "LoRA" and "" are both refused. UpdateJob relies on this to keep the old
// method when a patch has none.
bool validMethod(std::string_view m) {
  return m == kMethodPromptOnly || m == kMethodLoRA || m == kMethodQLoRA;
}

jsonutil::Json ToJson(const Personality& p) {
  // Optional fields are dropped when empty; id, name, systemPrompt and the timestamps are written
  // even then.
  return jsonutil::Object()
      .Put("id", p.id)
      .Put("name", p.name)
      .PutOmitEmpty("emoji", p.emoji)
      .PutOmitEmpty("role", p.role)
      .PutOmitEmpty("tone", p.tone)
      .PutOmitEmpty("strengths", p.strengths)
      .PutOmitEmpty("weaknesses", p.weaknesses)
      .PutOmitEmpty("rules", p.rules)
      .Put("systemPrompt", p.system_prompt)
      .PutOmitEmpty("examplePhrases", p.example_phrases)
      .PutOmitEmpty("preferredModel", p.preferred_model)
      .PutOmitEmpty("tags", p.tags)
      .Put("createdAt", p.created_at)
      .Put("updatedAt", p.updated_at);
}

jsonutil::Json ToJson(const ExampleMessage& m) {
  return jsonutil::Object().Put("role", m.role).Put("content", m.content);
}

jsonutil::Json ToJson(const DatasetExample& e) {
  // An example without messages still writes its "messages" key, while empty tags are left out.
  return jsonutil::Object()
      .Put("id", e.id)
      .Put("messages", e.messages)
      .PutOmitEmpty("tags", e.tags);
}

jsonutil::Json ToJson(const Dataset& d) {
  return jsonutil::Object()
      .Put("id", d.id)
      .Put("name", d.name)
      .PutOmitEmpty("personalityId", d.personality_id)
      .Put("examples", d.examples)
      .PutOmitEmpty("tags", d.tags)
      .Put("createdAt", d.created_at)
      .Put("updatedAt", d.updated_at);
}

jsonutil::Json ToJson(const DatasetView& v) {
  // Carries the number of examples in place of the examples, so a listing stays small however
  // large the dataset is.
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("name", v.name)
      .PutOmitEmpty("personalityId", v.personality_id)
      .Put("examplesCount", v.examples_count)
      .PutOmitEmpty("tags", v.tags)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at);
}

jsonutil::Json ToJson(const TrainingJob& j) {
  return jsonutil::Object()
      .Put("id", j.id)
      .Put("name", j.name)
      .Put("method", j.method)
      .Put("baseModel", j.base_model)
      .PutOmitEmpty("personalityId", j.personality_id)
      .PutOmitEmpty("datasetId", j.dataset_id)
      .PutOmitEmpty("outputPath", j.output_path)
      .Put("status", j.status)
      .Put("createdAt", j.created_at)
      .Put("updatedAt", j.updated_at);
}

jsonutil::Json ToJson(const ValidationResult& r) {
  // The issues key is present for a clean result too, as an empty list.
  return jsonutil::Object()
      .Put("ok", r.ok)
      .Put("examplesCount", r.examples_count)
      .Put("issues", r.issues);
}

core::Status FromJson(const jsonutil::Json& j, Personality& p) {
  // The calls chain on one reader, and its status is asked for once, after the last field.
  jsonutil::ObjectReader rd(j);
  rd("id", p.id)("name", p.name)("emoji", p.emoji)("role", p.role)("tone", p.tone)(
      "strengths", p.strengths)("weaknesses", p.weaknesses)("rules", p.rules)(
      "systemPrompt", p.system_prompt)("examplePhrases", p.example_phrases)(
      "preferredModel", p.preferred_model)("tags", p.tags)("createdAt", p.created_at)("updatedAt",
                                                                                      p.updated_at);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ExampleMessage& m) {
  jsonutil::ObjectReader rd(j);
  rd("role", m.role)("content", m.content);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, DatasetExample& e) {
  jsonutil::ObjectReader rd(j);
  rd("id", e.id)("messages", e.messages)("tags", e.tags);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, Dataset& d) {
  // personalityId and tags can be absent because ToJson drops them when empty; the fields then
  // keep their empty defaults.
  jsonutil::ObjectReader rd(j);
  rd("id", d.id)("name", d.name)("personalityId", d.personality_id)("examples", d.examples)(
      "tags", d.tags)("createdAt", d.created_at)("updatedAt", d.updated_at);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, TrainingJob& t) {
  // Method and status are taken as they stand; the method is checked in CreateJob and UpdateJob,
  // not on loading.
  jsonutil::ObjectReader rd(j);
  rd("id", t.id)("name", t.name)("method", t.method)("baseModel", t.base_model)(
      "personalityId", t.personality_id)("datasetId", t.dataset_id)("outputPath", t.output_path)(
      "status", t.status)("createdAt", t.created_at)("updatedAt", t.updated_at);
  return rd.status();
}

}  // namespace modelforge
