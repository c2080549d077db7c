/*
 * Turns executed steps and token counts into JSON objects; the tool name is written even when
 * empty, while other keys vanish when they hold nothing.
 */
#include "internal/shared/agentloop/types.h"

namespace agentloop {

jsonutil::Json ToJson(const StepTrace& s) {
  return jsonutil::Object()
      .Put("tool", s.tool)
      .PutOmitEmpty("args", s.args)
      .PutOmitEmpty("observation", s.observation)
      .PutOmitEmpty("error", s.error);
}

jsonutil::Json ToJson(const TokenUsage& u) {
  return jsonutil::Object()
      .PutOmitEmpty("promptTokens", u.prompt_tokens)
      .PutOmitEmpty("completionTokens", u.completion_tokens)
      .PutOmitEmpty("totalTokens", u.total_tokens);
}

}  // namespace agentloop
