/*
 * Opens the real C library and checks one symbol that resolves, then a missing symbol and a
 * missing library, whose errors must name them.
 */
#include "core/platform/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavo::platform {
namespace {

TEST(DynamicLibrary, OpensResolvesAndNamesWhatIsMissing) {
  auto libc = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.err().Text();
  auto sym = libc->Symbol("getpid");
  ASSERT_TRUE(sym.ok()) << sym.err().Text();
  // Calling the pointer proves that it is the right function.
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(*sym)(), ::getpid());

  auto none = libc->Symbol("kavo_no_such_symbol");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.err().Text().find("load libc.so.6: symbol kavo_no_such_symbol missing"), std::string::npos)
      << none.err().Text();

  auto absent = DynamicLibrary::Open("libkavo-no-such-library.so.1");
  ASSERT_FALSE(absent.ok());
  // rfind from position 0 tests the prefix; the loader's own words follow it.
  EXPECT_EQ(absent.err().Text().rfind("load libkavo-no-such-library.so.1: ", 0), 0u) << absent.err().Text();
}

}  // namespace
}  // namespace kavo::platform
