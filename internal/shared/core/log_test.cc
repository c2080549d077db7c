#include "internal/shared/core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

TEST(Log, ALineAloneIsWrittenAtOnceWithDateAndTime) {
  testutil::StderrCapture err;
  Logf("hello {}", 42);
  auto lines = Lines(err.Text());
  ASSERT_EQ(lines.size(), 1u);
  // "2006/01/02 15:04:05 hello 42"
  EXPECT_EQ(lines[0].size(), 20 + 8u);
  EXPECT_EQ(lines[0].substr(4, 1) + lines[0].substr(7, 1) + lines[0].substr(13, 1), "//:");
  EXPECT_TRUE(lines[0].ends_with(" hello 42")) << lines[0];
}

// Many threads at once: every line arrives once, whole, and each thread's
// lines in the order it wrote them.
TEST(Log, ConcurrentLinesArriveWholeOnceAndInOrder) {
  constexpr int kThreads = 16;
  constexpr int kLines = 2000;
  testutil::StderrCapture err;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("t{} n{} {}", t, i, std::string(i % 50, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // Lines left to the writer thread are written by the time they are read.
  std::vector<std::string> lines = Lines(err.Text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;
  for (const auto& line : lines) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "t%d n%d", &t, &n), 2) << line;
    EXPECT_EQ(n, next[t]) << line;
    next[t] = n + 1;
    std::string tail = line.substr(line.rfind(' ') + 1);
    if (n % 50 != 0) EXPECT_EQ(tail, std::string(n % 50, 'x')) << line;
  }
}

}  // namespace
}  // namespace core
