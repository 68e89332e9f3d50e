// The heap that the host's calls leave behind, counted by the counting operator new: a host that
// starts and stops the server thousands of times without ever ending a frame, and calls whose push
// a Lua error ends, hold no more at the end than after their first rounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>

#include "heap_meter.hpp"
#include "lua_test_host.hpp"
#include "base/fault.hpp"
#include "lua/lua_frame.hpp"
#include "platform/handback.hpp"
#include "platform/testing.hpp"
#include "routes/context.hpp"

namespace qm {
namespace {

using mesh::fixture::heap_counting;
using mesh::fixture::heap_live;

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (s >= 0) close(s);
    return 0;
  }
  close(s);
  return ntohs(address.sin_port);
}

// Waits (at most 10 s) until a module thread has handed something back to the host's side: once a
// stop's server thread is done, what it started from comes back.
bool wait_for_returns() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::returns_waiting(false)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// One start and one stop, then the wait for what comes back, which the next call frees.
bool start_and_stop(test::LuaTestHost& host, const std::string& start) {
  host.run(start);
  host.run("m.stop()");
  return wait_for_returns();
}

TEST(HostCallsMemory, StopAndStartWithoutFramesKeepTheHeapFlat) {
  const int port = free_port();
  ASSERT_NE(port, 0);
  // Its workers and server threads use the context for the life of the process.
  static routes::Context& context = *new routes::Context();
  test::LuaTestHost host(context);
  const std::string start = "m.start(" + std::to_string(port) + ", false)";
  constexpr int kWarmUp = 100;
  constexpr int kPairs = 2000;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(start_and_stop(host, start)) << "pair " << i;
  host.run("m.api()");
  ASSERT_TRUE(heap_counting());
  const std::uint64_t before = heap_live();
  for (int i = 0; i < kPairs; ++i) ASSERT_TRUE(start_and_stop(host, start)) << "pair " << i;
  // The launcher starts each pair's threads after the pair's calls returned, and each server comes
  // back once its threads are done with it: on a slow machine (or a sanitizer's build) some pairs'
  // threads still run when the loop ends. What they hold comes back while the host goes on calling;
  // what never comes back stays counted.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  host.run("m.api()");
  std::uint64_t after = heap_live();
  while (after >= before + 16 * 1024 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.run("m.api()");
    after = heap_live();
  }
  const double per_pair = (static_cast<double>(after) - static_cast<double>(before)) / kPairs;
  std::cout << "heap after " << kWarmUp << " start/stop pairs: " << before << " bytes, after " << kPairs
            << " more: " << after << " bytes (" << per_pair << " bytes a pair)\n";
  // What is still on its way back then is a pair's worth or two, not one for every pair.
  EXPECT_LT(after, before + 16 * 1024);
}

lua::Answer faults(lua_State*) { base::fault("a broken invariant whose text lives on the heap"); }

// Pushes that a finalizer's Lua error ends: the text of `status` and the answer of a call that
// faulted. Under PUC Lua the error longjmps past every destructor on the way.
TEST(HostCallsMemory, PushesThatALuaErrorEndsLeaveNothingOnTheHeap) {
  test::LuaTestHost host;
  lua_register(host.state(), "faults", lua::lua_entry<faults>);
  const std::string rounds =
      "local n = ... "
      "local function during_next_push() "
      "  collectgarbage('collect') "
      "  collectgarbage('stop') "
      "  local p = newproxy(true) "
      "  getmetatable(p).__gc = function() error('the finalizer fails') end "
      "  p = nil "
      "  collectgarbage('setstepmul', 0) "
      "  collectgarbage('restart') "
      "end "
      "local raised = 0 "
      "for i = 1, n do "
      "  during_next_push() "
      "  if not pcall(m.status) then raised = raised + 1 end "
      "  during_next_push() "
      "  if not pcall(faults) then raised = raised + 1 end "
      "end "
      "collectgarbage('setstepmul', 200) "
      "return raised";
  auto run_rounds = [&](int n) {
    host.run("return rounds(" + std::to_string(n) + ")");
    return host.results() == 1 ? host.number(1) : -1.0;
  };
  ASSERT_EQ(luaL_loadstring(host.state(), rounds.c_str()), 0);
  lua_setglobal(host.state(), "rounds");
  ASSERT_EQ(run_rounds(10), 20);
  ASSERT_TRUE(heap_counting());
  const std::uint64_t before = heap_live();
  ASSERT_EQ(run_rounds(500), 1000);
  EXPECT_LT(heap_live(), before + 1024);  // the workers, once started, may hold a block meanwhile
}

}  // namespace
}  // namespace qm
