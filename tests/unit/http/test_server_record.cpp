/*
 * Tests the record that http::Server keeps for its LAN state and error text, and the
 * http::CurrentServer slot that holds the current server. Each server is built from a port, a
 * generation, a LAN mode and the wiring from test::ServerRecords, which also counts LAN state
 * changes. The tests check the starting state, the texts left when thread starts fail, that
 * set_lan_state reports and counts only real changes, that the latest error text replaces older
 * ones, and how the slot swaps servers and hands out generations.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/server_slot.hpp"
#include "http/server.hpp"
#include "server_records.hpp"

namespace qm {
namespace {

// Builds a LAN mode of kind error with its text in a shared const string, so a server can start
// with a settings error as its LAN state.
http::LanMode error_mode(const char* text) {
  http::LanMode mode;
  mode.kind = http::LanModeKind::error;
  mode.error = std::make_shared<const std::string>(text);
  return mode;
}

TEST(ServerRecord, StartsWithTheSettingsErrorAsItsLanState) {
  test::ServerRecords records;
  http::Server with_error(8931, 7, error_mode("bad address"), records.wiring());
  // With try_only the read may come back empty if the lock is held; no other thread holds it here,
  // so a value is required.
  const auto state = with_error.lan_state(platform::LockWait::try_only);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->address);
  ASSERT_TRUE(state->error);
  EXPECT_EQ(*state->error, "bad address");
  EXPECT_EQ(with_error.generation, 7u);
  EXPECT_EQ(with_error.port, 8931);
  EXPECT_FALSE(with_error.stop.load());
  EXPECT_FALSE(with_error.running.load());

  // A default LanMode, the "off" case below, starts at not_listening_yet and leaves the server
  // with no error text.
  http::Server plain(8931, 8, http::LanMode{}, records.wiring());
  EXPECT_EQ(*plain.lan_state(platform::LockWait::try_only), http::LanState::not_listening_yet());
  EXPECT_EQ(*plain.error_text(platform::LockWait::try_only), nullptr);
}

// Where the server's threads cannot be started, each leaves its text on the server, and a LAN
// thread is asked for only in the modes that have one.
TEST(ServerRecord, ThreadsThatCannotStartLeaveTheirTexts) {
  http::LanMode address;
  address.kind = http::LanModeKind::address;
  address.address = platform::Ipv4Address::from_octets(192, 168, 1, 20);
  http::LanMode automatic;
  automatic.kind = http::LanModeKind::automatic;
  struct Case {
    const char* what;
    http::LanMode mode;
    std::optional<std::string> lan_text;  // the LAN state's text after the start; none: unchanged
  };
  // The LAN text after a failed start differs by mode: off keeps none; error keeps the settings
  // text, because no LAN thread is asked for; automatic and address get the spawn failure after
  // their own prefix.
  const Case cases[] = {
      {"off", http::LanMode{}, std::nullopt},
      {"error", error_mode("bad address"), "bad address"},
      {"automatic", automatic, "could not start the LAN thread: no more threads"},
      {"address", address, "could not start the LAN thread: no more threads"},
  };
  test::ServerRecords records;
  for (const Case& c : cases) {
    http::Server server(8931, 1, c.mode, records.wiring());
    std::vector<std::string> asked;
    // The no-op deleter lets a server that lives on the stack be passed as a shared pointer
    // without being deleted when the last copy goes.
    start_server_threads(std::shared_ptr<http::Server>(&server, [](http::Server*) {}),
                         [&](const std::string& name, platform::Priority priority,
                             std::function<void()>) -> platform::Result<void, std::string> {
                           EXPECT_EQ(priority, platform::Priority::below_normal) << c.what << ": " << name;
                           asked.push_back(name);
                           // Every spawn fails with the same text, so each thread's failure is
                           // told apart only by the prefix the server adds.
                           return platform::failure(std::string("no more threads"));
                         });
    // The server thread is always asked for first, and the LAN thread after it only in automatic
    // and address modes.
    std::vector<std::string> wanted{"quillmarsh-exporter"};
    if (c.mode.kind == http::LanModeKind::automatic || c.mode.kind == http::LanModeKind::address)
      wanted.push_back("quillmarsh-exporter-lan");
    EXPECT_EQ(asked, wanted) << c.what;
    const auto error = server.error_text();
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, "could not start the server thread: no more threads") << c.what;
    const http::LanState state = server.lan_state();
    // A failed start never leaves an address in the LAN state.
    EXPECT_FALSE(state.address) << c.what;
    EXPECT_EQ(state.error ? std::optional<std::string>(*state.error) : std::nullopt, c.lan_text) << c.what;
  }
}

TEST(ServerRecord, OnlyAChangedLanStateCountsAsAChange) {
  test::ServerRecords records;
  http::Server server(8931, 1, http::LanMode{}, records.wiring());
  const std::atomic<std::uint64_t>& counter = records.lan_changes;
  const std::uint64_t before = counter.load();
  const auto a = platform::Ipv4Address::from_octets(192, 168, 1, 20);
  const auto b = platform::Ipv4Address::from_octets(192, 168, 1, 21);

  EXPECT_FALSE(set_lan_state(server, http::LanState::not_listening_yet()));  // equal to the first state
  EXPECT_TRUE(set_lan_state(server, http::LanState::listening(a)));
  EXPECT_FALSE(set_lan_state(server, http::LanState::listening(a)));
  EXPECT_TRUE(set_lan_state(server, http::LanState::listening(b)));
  EXPECT_TRUE(set_lan_state(server, http::LanState::not_listening("gone")));
  EXPECT_FALSE(set_lan_state(server, http::LanState::not_listening("gone")));  // same bytes, another text object
  EXPECT_TRUE(set_lan_state(server, http::LanState::not_listening("gone again")));
  // Only the four calls that returned true moved the counter; a call that sets an equal state
  // counts nothing.
  EXPECT_EQ(counter.load(), before + 4);
  EXPECT_EQ(*server.lan_state().error, "gone again");
}

TEST(ServerRecord, TheLatestErrorTextStays) {
  test::ServerRecords records;
  http::Server server(8931, 1, http::LanMode{}, records.wiring());
  set_server_error(server, "bind 127.0.0.1:8931: in use");
  // A second error overwrites the first; no earlier text is kept.
  set_server_error(server, "the server thread panicked");
  EXPECT_EQ(*server.error_text(), "the server thread panicked");
}

TEST(ServerSlot, SwapsAndTriesTheSlot) {
  test::ServerRecords records;
  http::CurrentServer slot;
  auto server = std::make_shared<http::Server>(8931, 1, http::LanMode{}, records.wiring());
  // swap returns the server it replaces, which is null for an empty slot.
  EXPECT_EQ(slot.swap(server), nullptr);
  const auto seen = slot.try_get();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, server);
  EXPECT_EQ(slot.swap(nullptr), server);
  EXPECT_EQ(*slot.try_get(), nullptr);
  // Generations start at 1 and grow by one per call, whatever the slot holds.
  EXPECT_EQ(slot.next_generation(), 1u);
  EXPECT_EQ(slot.next_generation(), 2u);
}

}  // namespace
}  // namespace qm
