/*
 * Turns a runtime status into the JSON object that describes it; status, port and reachable are
 * put in unconditionally, while the other fields are left out when empty.
 */
#include <nlohmann/json.hpp>

#include "internal/quendaldesktop/llama/llama.h"
#include "internal/shared/jsonutil/json.h"

namespace llama {

nlohmann::ordered_json ToJson(const RuntimeStatus& s) {
  return jsonutil::Object()
      .Put("status", s.Status)
      .PutOmitEmpty("baseUrl", s.BaseURL)
      .PutOmitEmpty("modelPath", s.ModelPath)
      .Put("port", s.Port)
      .PutOmitEmpty("pid", s.PID)
      .Put("reachable", s.Reachable)
      .PutOmitEmpty("binaryPath", s.BinaryPath)
      .PutOmitEmpty("binarySource", s.BinarySource)
      .PutOmitEmpty("lastError", s.LastError)
      .PutOmitEmpty("logs", s.Logs)
      .Build();
}

}  // namespace llama
