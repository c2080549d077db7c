// Tests only: where the stand-in MCP server is built.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <sstream>
#include <string>

#include "internal/shared/testutil/testutil.h"

namespace mcp::testing {

inline std::string FakeServerPath() {
  return testutil::BinaryDir() + "/internal/quendaldesktop/mcp/fake-mcp-server";
}

// The pid a server wrote with --pidfile, once it is there and is not
// `other_than` (a server started again writes its new pid).
inline pid_t ReadPid(const std::string& path, pid_t other_than = 0) {
  pid_t pid = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    std::string text = testutil::ReadFileOrEmpty(path);
    pid = text.empty() ? 0 : std::stoi(text);
    return pid > 0 && pid != other_than;
  })) << path;
  return pid;
}

// The server that wrote `path` with --pidfile, known by its start too.
inline testutil::KnownProcess ReadKnown(const std::string& path) {
  ReadPid(path);  // waits until the server has written it
  testutil::KnownProcess known;
  std::istringstream(testutil::ReadFileOrEmpty(path)) >> known.pid >> known.start;
  return known;
}

}  // namespace mcp::testing
