#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/peer_table.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "test_clock.hpp"

namespace qm {
namespace {

constexpr platform::Nanos kSecond = 1s;

using test::at;

const http::PeerAddress lo1 = http::PeerAddress::ipv4(0x7F000001);
const http::PeerAddress lo2 = http::PeerAddress::ipv4(0x7F000002);
const http::PeerAddress lan1 = http::PeerAddress::ipv4(0xC0A80114);  // 192.168.1.20

TEST(HttpPeers, RefillAndItsEdges) {
  double level = 0.0;
  platform::Instant last = at(10 * kSecond);
  http::refill_bucket(level, last, 20.0, 40.0, at(10 * kSecond + kSecond / 2));
  EXPECT_DOUBLE_EQ(level, 10.0);
  EXPECT_EQ(last, at(10 * kSecond + kSecond / 2));
  http::refill_bucket(level, last, 20.0, 40.0, at(5 * kSecond));  // earlier: nothing added
  EXPECT_DOUBLE_EQ(level, 10.0);
  EXPECT_EQ(last, at(5 * kSecond));
  http::refill_bucket(level, last, 20.0, 40.0, at(100 * kSecond));
  EXPECT_DOUBLE_EQ(level, 40.0);
  level = std::numeric_limits<double>::quiet_NaN();
  http::refill_bucket(level, last, 20.0, 40.0, at(100 * kSecond));
  EXPECT_DOUBLE_EQ(level, 40.0);
  level = 3.0;
  http::refill_bucket(level, last, 20.0, std::numeric_limits<double>::quiet_NaN(), at(101 * kSecond));
  EXPECT_DOUBLE_EQ(level, 23.0);
}

TEST(HttpPeers, PeerFilterAndLoopback) {
  struct Case {
    http::PeerAddress a;
    bool may, loopback;
  };
  std::array<std::uint8_t, 16> v6_loop{};
  v6_loop[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  const Case cases[] = {
      {lo1, true, true},
      {lan1, true, false},
      {http::PeerAddress::ipv4(0x0A000001), true, false},
      {http::PeerAddress::ipv4(0xAC100001), true, false},
      {http::PeerAddress::ipv4(0xAC200001), false, false},
      {http::PeerAddress::ipv4(0x08080808), false, false},
      {http::PeerAddress::ipv6(v6_loop), true, true},
      {http::PeerAddress::ipv6(mapped), false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a.may_connect(), cases[i].may) << i;
    EXPECT_EQ(cases[i].a.is_loopback(), cases[i].loopback) << i;
  }
}

TEST(HttpPeers, EightConnectionsPerPeer) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::busy);
  EXPECT_EQ(table.admit(lo2, at(kSecond), open), http::Admission::admitted);  // another peer is not held back
  table.release_connection(lo1, at(kSecond), open);
  EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  EXPECT_EQ(open.load(), 9u);
}

TEST(HttpPeers, ConnectionBucketBurstAndRate) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted) << i;
    table.release_connection(lo1, at(kSecond), open);
  }
  EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::busy);  // the 41st within the same instant
  // 20 tokens per kSecond: 50 ms later there is one again.
  EXPECT_EQ(table.admit(lo1, at(kSecond + kSecond / 20), open), http::Admission::admitted);
  EXPECT_EQ(table.admit(lo1, at(kSecond + kSecond / 20), open), http::Admission::busy);
}

TEST(HttpPeers, ServerWideLimitKeepsFourForLoopback) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{16};
  EXPECT_EQ(table.admit(lan1, at(kSecond), open), http::Admission::busy);
  EXPECT_EQ(http::TestAccess::size(table), 0u);  // refused before the entry is looked at
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  EXPECT_EQ(table.admit(lo2, at(kSecond), open), http::Admission::busy);
  open = 15;
  EXPECT_EQ(table.admit(lan1, at(kSecond), open), http::Admission::admitted);
}

TEST(HttpPeers, LanWideBucket) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0};
  // 100 LAN connections from distinct private peers drain the LAN-wide bucket; loopback is exempt.
  for (std::uint32_t i = 0; i < 100; ++i) {
    const http::PeerAddress p = http::PeerAddress::ipv4(0x0A000000 + i);
    ASSERT_EQ(table.admit(p, at(kSecond), open), http::Admission::admitted) << i;
    table.release_connection(p, at(kSecond), open);
  }
  EXPECT_EQ(table.admit(http::PeerAddress::ipv4(0x0A0000FF), at(kSecond), open), http::Admission::busy);
  EXPECT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  EXPECT_EQ(table.admit(http::PeerAddress::ipv4(0x0A0000FF), at(kSecond + kSecond / 100), open), http::Admission::admitted);
}

TEST(HttpPeers, ReleasesGiveBackAndErase) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0}, streams{0};
  ASSERT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  table.release_connection(lo1, at(kSecond), open);
  // Counts are 0 but lane 1 is below its burst: the entry survives.
  std::optional<http::ClientEntry> e = http::TestAccess::find(table, lo1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->connections, 0u);
  EXPECT_DOUBLE_EQ(e->connection, 39.0);
  // A later release (of a slot whose entry is still there) refills it and erases it.
  ASSERT_EQ(table.admit(lo1, at(kSecond), open), http::Admission::admitted);
  table.release_connection(lo1, at(10 * kSecond), open);
  EXPECT_FALSE(http::TestAccess::find(table, lo1));
  EXPECT_EQ(open.load(), 0u);
  // A release whose entry has vanished still lowers the server's counts; a count at 0 stays 0.
  open = 3;
  table.release_connection(lo2, at(10 * kSecond), open);
  EXPECT_EQ(open.load(), 2u);
  streams = 2;
  table.release_stream(lo2, streams);
  EXPECT_EQ(streams.load(), 1u);
  ASSERT_EQ(table.admit(lo2, at(10 * kSecond), open), http::Admission::admitted);
  table.release_stream(lo2, streams);
  table.release_terrain_request(lo2);
  e = http::TestAccess::find(table, lo2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->streams, 0u);
  EXPECT_EQ(e->terrain_requests, 0u);
}

TEST(HttpPeers, StreamLimits) {
  // The server's streams, then the connections (20 less the streams' reserve of 2, and for a LAN
  // peer the loopback reserve of 4 besides), then the peer's own two.
  struct Case {
    http::PeerAddress peer;
    std::uint64_t connections, streams, peer_streams;
    http::Admission want;
  };
  const Case cases[] = {
      {lo1, 0, 5, 0, http::Admission::admitted}, {lo1, 0, 6, 0, http::Admission::busy},
      {lo1, 18, 0, 0, http::Admission::admitted}, {lo1, 19, 0, 0, http::Admission::busy},
      {lan1, 14, 0, 0, http::Admission::admitted}, {lan1, 15, 0, 0, http::Admission::busy},
      {lo1, 0, 0, 1, http::Admission::admitted}, {lo1, 0, 0, 2, http::Admission::busy},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    http::PeerTable table(http::kServerConfig, at(kSecond));
    std::atomic<std::uint64_t> connections{c.connections}, streams{0};
    for (std::uint64_t k = 0; k < c.peer_streams; ++k)
      ASSERT_EQ(table.take_stream(c.peer, at(kSecond), streams, connections), http::Admission::admitted) << i;
    streams = c.streams + c.peer_streams;
    EXPECT_EQ(table.take_stream(c.peer, at(kSecond), streams, connections), c.want) << i;
    const bool taken = c.want == http::Admission::admitted;
    EXPECT_EQ(streams.load(), c.streams + c.peer_streams + (taken ? 1 : 0)) << i;
    // A peer refused for the server's limits gets no entry.
    const std::optional<http::ClientEntry> e = http::TestAccess::find(table, c.peer);
    ASSERT_EQ(e.has_value(), taken || c.peer_streams > 0) << i;
    if (e) {
      EXPECT_EQ(e->streams, c.peer_streams + (taken ? 1 : 0)) << i;
    }
  }
  // A stream given back makes room for the peer's next.
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> connections{0}, streams{0};
  ASSERT_EQ(table.take_stream(lo1, at(kSecond), streams, connections), http::Admission::admitted);
  ASSERT_EQ(table.take_stream(lo1, at(kSecond), streams, connections), http::Admission::admitted);
  table.release_stream(lo1, streams);
  EXPECT_EQ(table.take_stream(lo1, at(kSecond), streams, connections), http::Admission::admitted);
}

TEST(HttpPeers, TerrainRequestCharges) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  // A full lane pays for 4000 points at once.
  ASSERT_EQ(table.take_terrain_request(lo1, at(kSecond), 4000), (http::TerrainAdmission{http::Admission::admitted, 0s}));
  // An empty lane: the wait is for the missing tokens at 2000 a kSecond, 1 to 60 s, and nothing is taken.
  EXPECT_EQ(table.take_terrain_request(lo1, at(kSecond), 1), (http::TerrainAdmission{http::Admission::busy, 1s}));
  EXPECT_EQ(table.take_terrain_request(lo1, at(kSecond), 5000), (http::TerrainAdmission{http::Admission::busy, 3s}));
  EXPECT_EQ(table.take_terrain_request(lo1, at(kSecond), 1000000), (http::TerrainAdmission{http::Admission::busy, 60s}));
  std::optional<http::ClientEntry> e = http::TestAccess::find(table, lo1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->terrain_requests, 1u);
  EXPECT_DOUBLE_EQ(e->points, 0.0);
  // Half a kSecond refills 1000 tokens.
  EXPECT_EQ(table.take_terrain_request(lo1, at(kSecond + kSecond / 2), 1000), (http::TerrainAdmission{http::Admission::admitted, 0s}));
  // Two requests in flight: the third waits a kSecond, whatever the lane holds, and refills nothing.
  EXPECT_EQ(table.take_terrain_request(lo1, at(100 * kSecond), 1), (http::TerrainAdmission{http::Admission::busy, 1s}));
  e = http::TestAccess::find(table, lo1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->terrain_requests, 2u);
  EXPECT_DOUBLE_EQ(e->points, 0.0);
  EXPECT_EQ(e->last_refill, at(kSecond + kSecond / 2));
  table.release_terrain_request(lo1);
  EXPECT_EQ(table.take_terrain_request(lo1, at(100 * kSecond), 1), (http::TerrainAdmission{http::Admission::admitted, 0s}));
}

TEST(HttpPeers, PruningAtSixtyFourEntries) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0};
  // 64 peers, each with one connection given back: idle once refilled.
  for (std::uint32_t i = 0; i < 64; ++i) {
    const http::PeerAddress p = http::PeerAddress::ipv4(0x7F000100 + i);
    ASSERT_EQ(table.admit(p, at(kSecond), open), http::Admission::admitted);
    if (i != 0) table.release_connection(p, at(kSecond), open);
  }
  EXPECT_EQ(http::TestAccess::size(table), 64u);
  // A known peer never prunes.
  ASSERT_EQ(table.admit(http::PeerAddress::ipv4(0x7F000105), at(5 * kSecond), open), http::Admission::admitted);
  EXPECT_EQ(http::TestAccess::size(table), 64u);
  // A new peer prunes every idle entry (the refilled ones): only the peer with an open
  // connection, the one just admitted again, and the newcomer remain.
  ASSERT_EQ(table.admit(lo2, at(5 * kSecond), open), http::Admission::admitted);
  EXPECT_EQ(http::TestAccess::size(table), 3u);
}

TEST(HttpPeers, BelowSixtyFourNothingIsPruned) {
  http::PeerTable table(http::kServerConfig, at(kSecond));
  std::atomic<std::uint64_t> open{0};
  for (std::uint32_t i = 0; i < 63; ++i) {
    const http::PeerAddress p = http::PeerAddress::ipv4(0x7F000100 + i);
    ASSERT_EQ(table.admit(p, at(kSecond), open), http::Admission::admitted);
    table.release_connection(p, at(kSecond), open);
  }
  ASSERT_EQ(table.admit(lo2, at(50 * kSecond), open), http::Admission::admitted);
  EXPECT_EQ(http::TestAccess::size(table), 64u);
}

}  // namespace
}  // namespace qm
