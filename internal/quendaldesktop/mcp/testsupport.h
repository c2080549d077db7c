// Tests only: where the stand-in MCP server is built.
#pragma once

#include <string>

#include "internal/shared/testutil/testutil.h"

namespace mcp::testing {

inline std::string FakeServerPath() {
  return testutil::BinaryDir() + "/internal/quendaldesktop/mcp/fake-mcp-server";
}

}  // namespace mcp::testing
