// The readiness probe of a llama-server: GET /health, falling back to
// GET /v1/models on servers that have no health route.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"

namespace llama {

struct ProbeResult {
  bool ready = false;
  std::string detail;  // why it is not ready, when known
};

// `timeout` limits each request.
ProbeResult probeReady(const core::ContextPtr& ctx, std::string_view base_url,
                       std::chrono::milliseconds timeout);
ProbeResult probeModels(const core::ContextPtr& ctx, std::string_view base_url,
                        std::chrono::milliseconds timeout);

}  // namespace llama
