// The LAN supervisor's decisions, driven by a fake clock, a fake address source and fake
// listeners; and the two ways of finding the wanted address.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "http/server_slot.hpp"
#include "platform/local_address.hpp"
#include "http/lan_listener.hpp"
#include "http/lan_supervisor.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "server_records.hpp"

namespace qm {

// Readable failures.
void PrintTo(const http::LanState& state, std::ostream* out) {
  if (state.address) *out << "listening on " << state.address->to_string();
  else if (state.error) *out << "not listening: " << *state.error;
  else *out << "not listening yet";
}

namespace {

using platform::Ipv4Address;
using platform::SocketAddressV4;

constexpr std::uint16_t kPort = 8931;
const Ipv4Address A = Ipv4Address::from_octets(192, 168, 77, 2);
const Ipv4Address B = Ipv4Address::from_octets(192, 168, 77, 3);

// A world with a fake clock: sleeping moves time on. Listeners are only records; a test decides
// when one "stops" by setting its flag (or by `stops_after_wake`).
class FakeEnv final : public http::LanEnvironment {
 public:
  FakeEnv() : server(kPort, 1, http::LanMode{}, records.wiring()) {}

  platform::Instant now() override { return clock; }
  void sleep(platform::Nanos d) override {
    clock += d;
    if (on_sleep) on_sleep();
  }
  bool stopping() override { return server.stop.load(); }
  http::WantedAddress wanted() override {
    ++wanted_calls;
    return want;
  }
  platform::Result<void, std::string> check_local(Ipv4Address address) override {
    if (local.count(address.value)) return {};
    return platform::failure(address.to_string() + " isn't an address of this PC at the moment");
  }
  void wake(const SocketAddressV4& to) override {
    wakes.push_back(to);
    // A woken listener on an address of this PC closes its socket (when the test wants so).
    if (stops_after_wake) {
      for (auto& l : started) {
        if (l->address == to && l->stop.load()) l->stopped.store(true);
      }
    }
  }
  http::StartedListener start_accept(Ipv4Address address) override {
    ++start_calls;
    // The kPort is still held by a listener on the same address that has not closed yet.
    for (auto& l : started) {
      if (l->address.address == address && !l->stopped.load()) {
        return platform::failure("bind " + address.to_string() + ":8931: Address already in use");
      }
    }
    if (fail_start) return platform::failure(*fail_start);
    auto l = std::make_shared<http::LanListener>(SocketAddressV4{address, kPort});
    started.push_back(l);
    return l;
  }
  void set_state(http::LanState state) override {
    if (set_lan_state(server, state)) ++changes;
    states.push_back(std::move(state));
  }

  // Runs passes the way `run` does (sleep 100 ms between them) for `duration`.
  void passes(http::LanSupervisor& s, platform::Nanos duration) {
    const platform::Instant end = clock + duration;
    while (clock < end) {
      sleep(http::kLanPassInterval);
      ASSERT_TRUE(s.pass());
    }
  }

  test::ServerRecords records;
  http::Server server;
  platform::Instant clock = platform::Instant{} + 1s;
  http::WantedAddress want = platform::failure("no network connection");
  std::set<std::uint32_t> local;
  std::optional<std::string> fail_start;
  bool stops_after_wake = true;
  std::function<void()> on_sleep;

  int wanted_calls = 0;
  int start_calls = 0;
  int changes = 0;
  std::vector<SocketAddressV4> wakes;
  std::vector<std::shared_ptr<http::LanListener>> started;
  std::vector<http::LanState> states;
};

http::LanState state_of(const FakeEnv& env) { return env.server.lan_state(); }

// A supervisor that listened on A and moved to B at its next check, with listeners that do not
// stop when woken: the one on A (`on_a`) stays among the old listeners.
struct MovedFromAToB {
  FakeEnv env;
  http::LanSupervisor s{env};
  std::shared_ptr<http::LanListener> on_a;

  MovedFromAToB() {
    env.stops_after_wake = false;
    env.local = {A.value, B.value};
    env.want = A;
  }
  void move() {
    ASSERT_TRUE(s.pass());
    on_a = http::TestAccess::current(s);
    env.want = B;
    env.passes(s, http::kLanCheckInterval);
  }
};

TEST(LanSupervisor, ListensAtOnceAndChecksAgainOnlyEveryTenSeconds) {
  FakeEnv env;
  env.local = {A.value};
  env.want = A;
  http::LanSupervisor s(env);
  ASSERT_TRUE(s.pass());  // the first pass does not wait
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
  ASSERT_EQ(env.started.size(), 1u);
  EXPECT_EQ(env.started[0]->address, (SocketAddressV4{A, kPort}));
  EXPECT_EQ(env.changes, 1);

  env.passes(s, http::kLanCheckInterval - http::kLanPassInterval);
  EXPECT_EQ(env.wanted_calls, 1);  // no check before 10 s
  env.passes(s, 200ms);
  EXPECT_EQ(env.wanted_calls, 2);  // one unchanged check: no new listener, no state change
  EXPECT_EQ(env.start_calls, 1);
  EXPECT_EQ(env.changes, 1);
  EXPECT_FALSE(env.started[0]->stop.load());
  EXPECT_TRUE(env.wakes.empty());
}

TEST(LanSupervisor, FollowsAMovedAddressWithOneChange) {
  FakeEnv env;
  env.local = {A.value};
  env.want = A;
  http::LanSupervisor s(env);
  ASSERT_TRUE(s.pass());
  const auto first = http::TestAccess::current(s);

  // A new lease: B replaces A between two checks.
  env.passes(s, 3000ms);
  env.local = {B.value};
  env.want = B;
  env.passes(s, 6800ms);
  EXPECT_EQ(state_of(env), http::LanState::listening(A));  // not before the next check
  env.passes(s, 300ms);
  EXPECT_EQ(state_of(env), http::LanState::listening(B));
  EXPECT_EQ(env.changes, 2);  // listening on A, then on B: nothing in between
  EXPECT_TRUE(first->stop.load());
  EXPECT_TRUE(env.wakes.empty());  // A is gone: nothing to wake there
  ASSERT_EQ(http::TestAccess::old_listeners(s).size(), 1u);
  EXPECT_EQ(http::TestAccess::old_listeners(s)[0], first);
  ASSERT_TRUE(http::TestAccess::current(s));
  EXPECT_EQ(http::TestAccess::current(s)->address.address, B);

  // Once the old listener reports it stopped, the next check forgets it.
  first->stopped.store(true);
  env.passes(s, http::kLanCheckInterval);
  EXPECT_TRUE(http::TestAccess::old_listeners(s).empty());
}

TEST(LanSupervisor, WakesAGivenUpListenerWhoseAddressIsStillLocal) {
  MovedFromAToB moved;
  ASSERT_NO_FATAL_FAILURE(moved.move());
  FakeEnv& env = moved.env;
  http::LanSupervisor& s = moved.s;
  ASSERT_EQ(env.wakes.size(), 1u);
  EXPECT_EQ(env.wakes[0], (SocketAddressV4{A, kPort}));
  // It has not stopped: every later check wakes it again.
  env.passes(s, http::kLanCheckInterval);
  EXPECT_EQ(env.wakes.size(), 2u);
}

TEST(LanSupervisor, ReportsWhyItDoesNotListenAndPicksTheAddressUpAtTheNextCheck) {
  FakeEnv env;
  const std::string absent = "192.168.77.2 isn't an address of this PC at the moment";
  env.want = platform::failure(absent);
  http::LanSupervisor s(env);
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(state_of(env), http::LanState::not_listening(absent));
  env.passes(s, 12000ms);  // one unchanged check
  EXPECT_EQ(env.wanted_calls, 2);
  EXPECT_EQ(env.changes, 1);
  EXPECT_EQ(env.start_calls, 0);

  env.local = {A.value};
  env.want = A;
  env.passes(s, 7800ms);
  EXPECT_EQ(env.changes, 1);  // not before the next check
  env.passes(s, 300ms);  // the check 10 s after the last one
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
  EXPECT_EQ(env.changes, 2);
}

TEST(LanSupervisor, RestartsSoonAfterItsListenerStoppedAccepting) {
  FakeEnv env;
  env.local = {A.value};
  env.want = A;
  http::LanSupervisor s(env);
  ASSERT_TRUE(s.pass());
  env.passes(s, 2000ms);
  env.started[0]->stopped.store(true);  // its accept loop failed 20 times in a row
  env.sleep(http::kLanPassInterval);
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(state_of(env), http::LanState::not_listening(http::lan_stopped_accepting_text));
  EXPECT_FALSE(http::TestAccess::current(s));
  EXPECT_EQ(http::TestAccess::next_check(s), env.clock + http::kLanRecheckAfterStop);
  env.sleep(http::kLanPassInterval);
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
  EXPECT_EQ(env.started.size(), 2u);
  EXPECT_EQ(env.changes, 3);
  EXPECT_TRUE(http::TestAccess::old_listeners(s).empty());  // a stopped listener is dropped, not kept
}

TEST(LanSupervisor, WaitsForAnOlderListenerOnTheSameAddressBeforeBinding) {
  MovedFromAToB moved;
  ASSERT_NO_FATAL_FAILURE(moved.move());
  FakeEnv& env = moved.env;
  http::LanSupervisor& s = moved.s;
  const std::shared_ptr<http::LanListener>& on_a = moved.on_a;
  ASSERT_EQ(http::TestAccess::current(s)->address.address, B);

  // Back to A while the old listener on A still holds the kPort: it closes 300 ms into the wait.
  env.want = A;
  const platform::Instant check_at = http::TestAccess::next_check(s);
  env.on_sleep = [&] {
    if (env.clock >= check_at + 300ms) on_a->stopped.store(true);
  };
  env.passes(s, http::kLanCheckInterval);
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
  EXPECT_NE(http::TestAccess::current(s), on_a);
  EXPECT_GE(env.clock, check_at + 300ms);
}

TEST(LanSupervisor, GivesUpWaitingAfterOneSecondAndRetriesOneSecondLater) {
  MovedFromAToB moved;
  ASSERT_NO_FATAL_FAILURE(moved.move());
  FakeEnv& env = moved.env;
  http::LanSupervisor& s = moved.s;
  const std::shared_ptr<http::LanListener>& on_a = moved.on_a;
  const auto on_b = http::TestAccess::current(s);
  env.want = A;
  env.passes(s, http::kLanCheckInterval - http::kLanPassInterval);
  const platform::Instant before = env.clock;
  env.sleep(http::kLanPassInterval);
  ASSERT_TRUE(s.pass());  // the check: B given up, A still held by its old listener
  EXPECT_GE(env.clock - before, http::kLanStopWait);  // the one-second wait for the old listener on A
  EXPECT_EQ(state_of(env), http::LanState::not_listening("bind 192.168.77.2:8931: Address already in use"));
  EXPECT_FALSE(http::TestAccess::current(s));
  EXPECT_TRUE(on_b->stop.load());
  EXPECT_EQ(http::TestAccess::next_check(s), env.clock + http::kLanRecheckBusyPort);  // B has not stopped yet: try again in 1 s

  on_a->stopped.store(true);
  env.passes(s, 1000ms);
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
}

TEST(LanSupervisor, ReportsAStartFailure) {
  FakeEnv env;
  env.local = {A.value};
  env.want = A;
  env.fail_start = "could not start the LAN accept thread: out of threads";
  http::LanSupervisor s(env);
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(state_of(env), http::LanState::not_listening(*env.fail_start));
  EXPECT_EQ(http::TestAccess::next_check(s), env.clock + http::kLanCheckInterval);  // nothing was given up: the usual 10 s
  env.fail_start.reset();
  env.passes(s, http::kLanCheckInterval);
  EXPECT_EQ(state_of(env), http::LanState::listening(A));
}

TEST(LanSupervisor, TrimsTheOldListenersToTheEightNewestAtEachCheck) {
  FakeEnv env;
  env.stops_after_wake = false;
  http::LanSupervisor s(env);
  for (int i = 0; i < 12; ++i) {
    const Ipv4Address a = Ipv4Address::from_octets(10, 0, 0, static_cast<std::uint8_t>(i + 1));
    env.local.insert(a.value);
    env.want = a;
    env.passes(s, http::kLanCheckInterval);
  }
  // Trimmed at each check to the 8 newest (10.0.0.3 to 10.0.0.10 at the last one), then the listener
  // given up in that check joins: 9 until the next check trims them again.
  EXPECT_EQ(http::TestAccess::old_listeners(s).size(), 9u);
  EXPECT_EQ(http::TestAccess::old_listeners(s).front()->address.address, Ipv4Address::from_octets(10, 0, 0, 3));
  EXPECT_EQ(http::TestAccess::old_listeners(s).back()->address.address, Ipv4Address::from_octets(10, 0, 0, 11));
}

TEST(LanSupervisor, StopLetsEveryListenerGoAndEndsTheLoop) {
  MovedFromAToB moved;
  ASSERT_NO_FATAL_FAILURE(moved.move());
  FakeEnv& env = moved.env;
  http::LanSupervisor& s = moved.s;
  ASSERT_EQ(env.started.size(), 2u);
  env.wakes.clear();

  env.local = {B.value};  // A has gone meanwhile: only B is woken
  env.server.stop.store(true);
  env.sleep(http::kLanPassInterval);
  EXPECT_FALSE(s.pass());
  for (const auto& l : env.started) EXPECT_TRUE(l->stop.load());
  ASSERT_EQ(env.wakes.size(), 1u);
  EXPECT_EQ(env.wakes[0], (SocketAddressV4{B, kPort}));
  EXPECT_EQ(state_of(env), http::LanState::not_listening_yet());
  EXPECT_FALSE(http::TestAccess::current(s));
  EXPECT_TRUE(http::TestAccess::old_listeners(s).empty());
}

TEST(LanSupervisor, RunEndsOnStopAndSleepsBetweenPasses) {
  FakeEnv env;
  env.local = {A.value};
  env.want = A;
  int sleeps = 0;
  env.on_sleep = [&] {
    if (++sleeps == 5) env.server.stop.store(true);
  };
  const platform::Instant start = env.clock;
  http::LanSupervisor s(env);
  s.run();
  EXPECT_EQ(env.clock - start, 5 * http::kLanPassInterval);
  EXPECT_EQ(state_of(env), http::LanState::not_listening_yet());
  ASSERT_EQ(env.started.size(), 1u);
  EXPECT_TRUE(env.started[0]->stop.load());
}

TEST(LanSupervisor, StopDuringTheWaitForAnOldListenerEndsTheWait) {
  FakeEnv env;
  env.stops_after_wake = false;
  http::LanListener stubborn(SocketAddressV4{A, kPort});
  http::LanSupervisor s(env);
  env.on_sleep = [&] { env.server.stop.store(true); };
  const platform::Instant start = env.clock;
  s.stop_and_wait(stubborn);
  EXPECT_EQ(env.clock - start, http::kLanStopPoll) << "the first poll sees the stop";
}

TEST(LanAddress, TheRouteSourceGivesTheWantedAddressOrTheReason) {
  const std::string not_private =
      "this PC's network address isn't a private LAN address (a VPN or a public connection?); "
      "set `address` in the settings file";
  struct Case {
    platform::RouteSource route;
    std::optional<Ipv4Address> wanted;
    std::string text;
  };
  const Case cases[] = {
      {Ipv4Address::from_octets(192, 168, 1, 20), Ipv4Address::from_octets(192, 168, 1, 20), ""},
      {Ipv4Address::from_octets(10, 1, 2, 3), Ipv4Address::from_octets(10, 1, 2, 3), ""},
      {Ipv4Address::from_octets(172, 16, 0, 1), Ipv4Address::from_octets(172, 16, 0, 1), ""},
      {Ipv4Address::from_octets(172, 31, 255, 1), Ipv4Address::from_octets(172, 31, 255, 1), ""},
      {Ipv4Address::from_octets(172, 32, 0, 1), std::nullopt, not_private},
      {Ipv4Address::from_octets(172, 15, 0, 1), std::nullopt, not_private},
      {Ipv4Address::from_octets(8, 8, 8, 8), std::nullopt, not_private},
      {Ipv4Address::from_octets(127, 0, 0, 1), std::nullopt, not_private},
      {Ipv4Address::from_octets(100, 64, 0, 1), std::nullopt, not_private},
      {platform::kIpv4Any, std::nullopt, "no network connection"},
      {failure(platform::NoRoute{}), std::nullopt, "no network connection"},
      {failure(platform::NoRoute{platform::NoRoute::Kind::no_route, {11, "the connect failed"}}), std::nullopt,
       "no network connection"},
      {failure(platform::NoRoute{platform::NoRoute::Kind::no_socket, {24, "Too many open files (os error 24)"}}),
       std::nullopt, "could not look up the network address: Too many open files (os error 24)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const http::WantedAddress w = http::wanted_from_route(c.route);
    if (c.wanted) {
      ASSERT_TRUE(w) << i;
      EXPECT_EQ(*w, *c.wanted) << i;
    } else {
      ASSERT_FALSE(w) << i;
      EXPECT_EQ(w.error(), c.text) << i;
    }
  }
}

TEST(LanAddress, TheGivenAddressIsWantedOnlyWhileItIsThisPcs) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine lets a socket bind any address, so the bind test cannot tell absent addresses";
#endif
  EXPECT_EQ(http::wanted_given(A, {}).value(), A);
  const http::WantedAddress absent = http::wanted_given(A, http::check_local_address(Ipv4Address::from_octets(192, 0, 2, 1)));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "192.0.2.1 isn't an address of this PC at the moment");
  EXPECT_TRUE(http::check_local_address(platform::kIpv4Loopback).ok());
}

}  // namespace
}  // namespace qm
