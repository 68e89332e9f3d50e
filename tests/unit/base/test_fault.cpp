/*
 * Checks that fault and check throw base::Fault and record a panic text made of the message, " at
 * ", the repository-relative path and the line. It also checks that caught_message names any
 * caught exception, and that each new record replaces the last one.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/fault.hpp"

namespace qm {
namespace {

// Reads the recorded panic without waiting for its lock, and yields an empty string when no text
// has been recorded.
std::string last_panic_text() {
  auto last = base::last_panic(platform::LockWait::try_only);
  EXPECT_TRUE(last.ok());
  return last && *last ? **last : std::string();
}

TEST(Fault, RecordsMessageWithRepositoryRelativeLocation) {
  base::install_panic_hook();
  // The fault call sits on the next line, so the expected location is one past this one.
  const unsigned line = __LINE__ + 1;
  EXPECT_THROW(base::fault("finite points"), base::Fault);
  EXPECT_EQ(last_panic_text(), "finite points at tests/unit/base/test_fault.cpp:" + std::to_string(line));
}

TEST(Fault, CheckPassesOrFaults) {
  EXPECT_NO_THROW(base::check(true, "never"));
  EXPECT_THROW(base::check(false, "an invariant"), base::Fault);
  EXPECT_EQ(last_panic_text().rfind("an invariant at tests/unit/base/test_fault.cpp:", 0), 0u);
}

TEST(Fault, CaughtMessageNamesEveryKindOfException) {
  auto message_of = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return base::caught_message();
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(message_of([] { base::fault("a fault"); }), "a fault");
  EXPECT_EQ(message_of([] { throw std::runtime_error("from the library"); }), "from the library");
  EXPECT_EQ(last_panic_text().rfind("from the library at tests/unit/base/test_fault.cpp:", 0), 0u);
  EXPECT_EQ(message_of([] { throw 42; }), "unknown");
  EXPECT_EQ(last_panic_text().rfind("unknown at ", 0), 0u);
  EXPECT_EQ(message_of([] { throw std::bad_alloc(); }), "out of memory");
}

TEST(Fault, TheSecondFaultReplacesTheFirst) {
  EXPECT_THROW(base::fault("first"), base::Fault);
  EXPECT_THROW(base::fault("second"), base::Fault);
  EXPECT_EQ(last_panic_text().rfind("second at ", 0), 0u);
}

}  // namespace
}  // namespace qm
