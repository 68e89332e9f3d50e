// `start` and `stop` create no thread on the host's thread and never wait for the launcher that
// creates them: with the launcher held inside a task, both return at once, and the new server's
// thread starts once the launcher is let go.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lua_test_host.hpp"
#include "routes/context.hpp"
#include "bounded_wait.hpp"
#include "http/server.hpp"
#include "http/server_slot.hpp"
#include "platform/clock.hpp"
#include "platform/launcher.hpp"
#include "platform/socket.hpp"
#include "platform/wait_word.hpp"

namespace qm {
namespace {

using test::wait_until;

std::uint16_t free_port() {
  auto listener = platform::listen_tcp({platform::kIpv4Loopback, 0});
  if (!listener) return 0;
  const auto at = platform::local_address(listener.value());
  return at ? at->port : 0;
}

TEST(StartStop, NeverWaitForTheLauncher) {
  // Its workers and server threads use the context for the life of the process.
  static routes::Context& context = *new routes::Context();
  test::LuaTestHost host(context);
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);

  // The launcher is held in a task for a minute at most: a `start` or `stop` that waited for it
  // would return only after that, and find it let go. The task keeps its state, and the test lets
  // it go however it ends.
  enum : int { idle, holding, let_go, gave_up };
  struct Hold {
    std::atomic<std::uint32_t> gate{0};
    std::atomic<int> state{idle};
    void open() {
      gate = 1;
      platform::wake_word_all(gate);
    }
  };
  const auto hold = std::make_shared<Hold>();
  struct Opener {
    Hold& hold;
    ~Opener() { hold.open(); }
  } opener{*hold};
  ASSERT_TRUE(platform::launch([hold] {
    hold->state = holding;
    const platform::Instant start = platform::monotonic_now();
    while (hold->gate.load() == 0) {
      if (platform::monotonic_now() - start > 60000ms) {
        hold->state = gave_up;
        return;
      }
      platform::wait_word(hold->gate, 0, 10ms);
    }
    hold->state = let_go;
  }));
  ASSERT_TRUE(wait_until([&] { return hold->state.load() != idle; }));

  const std::string start = "m.start(" + std::to_string(port) + ")";
  host.run("return " + start + ", m.stop(), " + start);
  ASSERT_EQ(host.results(), 3);
  EXPECT_TRUE(host.boolean(1) && host.boolean(2) && host.boolean(3));
  EXPECT_EQ(hold->state.load(), holding) << "start or stop waited for the launcher";
  const auto server = context.server.try_get();
  ASSERT_TRUE(server && *server);
  EXPECT_FALSE((*server)->running.load()) << "the server's thread started before the launcher was let go";

  hold->open();
  EXPECT_TRUE(wait_until([&] { return (*server)->running.load(); })) << "the launcher did not start the server";
  host.run("return m.stop()");
}

}  // namespace
}  // namespace qm
