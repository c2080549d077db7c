/*
 * Checks OpenLibrary and ResolveFunction against the C library, which the test process has loaded
 * anyway, and against names that do not exist.
 */
#include "internal/shared/core/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace core {
namespace {

TEST(DynLib, OpensOnceResolvesAndNamesWhatIsMissing) {
  auto libc = OpenLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  auto again = OpenLibrary("libc.so.6");
  ASSERT_TRUE(again);
  // dlopen also gives equal handles for a library that is still open, so this holds with or
  // without the map.
  EXPECT_EQ(*again, *libc);

  pid_t (*get_pid)() = nullptr;
  ASSERT_TRUE(ResolveFunction(*libc, "getpid", get_pid));
  EXPECT_EQ(get_pid(), ::getpid());
  auto missing_fn = ResolveFunction(*libc, "qd_no_such_function", get_pid);
  ASSERT_FALSE(missing_fn);
  EXPECT_EQ(missing_fn.error().message(), "no function qd_no_such_function");
  // The failed lookup has overwritten the pointer to getpid with null.
  EXPECT_EQ(get_pid, nullptr);

  for (int i = 0; i < 2; ++i) {  // a failed open is tried again, and fails again
    auto missing = OpenLibrary("libqd-no-such-library.so.0");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("load libqd-no-such-library.so.0: "))
        << missing.error().message();
  }
}

}  // namespace
}  // namespace core
