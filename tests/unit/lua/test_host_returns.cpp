// What the module's threads hand back to the host's side is freed by the host's next call of any
// module function, not only at the end of a frame: a host that starts and stops the server but
// never ends a frame does not pile the returns up.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lua_test_host.hpp"
#include "platform/handback.hpp"
#include "platform/testing.hpp"

namespace qm {
namespace {

// A block made on the host's side and let go of by a module thread: it waits on the host's list.
void hand_back_one() {
  void* block = platform::side_allocate(64);
  std::thread([block] {
    platform::mark_module_thread();
    platform::side_free(block);
  }).join();
}

TEST(HostReturns, EveryModuleFunctionFreesWhatCameBack) {
  test::LuaTestHost host;
  host.run("names = {} for name, value in pairs(m) do if type(value) == 'function' then names[#names + 1] = name end end "
           "table.sort(names) return #names");
  ASSERT_EQ(host.number(1), 26);
  for (int i = 1; i <= 26; ++i) {
    host.run("return names[" + std::to_string(i) + "]");
    const std::string name = host.text(1);
    hand_back_one();
    ASSERT_TRUE(platform::returns_waiting(false)) << name;
    host.run("m." + name + "()");
    EXPECT_FALSE(platform::returns_waiting(false)) << name << " left the host's returns waiting";
  }
}

}  // namespace
}  // namespace qm
