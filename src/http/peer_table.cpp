/*
 * Admits peers against per-peer and server-wide limits. `admit` serves the accept loops, the
 * `take_*` calls serve connection threads, and each `release_*` undoes one earlier take. Every
 * entry holds three open counts and two token buckets, refilled lazily by `refill_bucket` when an
 * operation reads them. An idle entry is erased when its connection is released, or by a prune
 * when a new peer meets a table of 64 or more.
 */
#include "http/peer_table.hpp"

#include <algorithm>
#include <cmath>

#include "platform/socket.hpp"
#include "http/server.hpp"
#include "base/clock.hpp"
#include "platform/mutex.hpp"

namespace qm::http {

PeerAddress PeerAddress::ipv4(std::uint32_t value) {
  PeerAddress a;
  a.bytes[0] = static_cast<std::uint8_t>(value >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(value >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(value);
  return a;
}

PeerAddress PeerAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) {
  PeerAddress a;
  a.v6 = true;
  a.bytes = bytes;
  return a;
}

namespace {
bool is_ipv6_loopback(const std::array<std::uint8_t, 16>& b) {
  for (std::size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}
}  // namespace

bool PeerAddress::is_loopback() const { return v6 ? is_ipv6_loopback(bytes) : bytes[0] == 127; }

bool PeerAddress::may_connect() const {
  if (v6) return is_ipv6_loopback(bytes);
  // The IPv4 rules come from Ipv4Address, built from the first four bytes.
  const auto a = platform::Ipv4Address::from_octets(bytes[0], bytes[1], bytes[2], bytes[3]);
  return a.is_private() || a.is_loopback();
}

void refill_bucket(double& level, platform::Instant& last_refill, double rate, double burst, platform::Instant now) {
  double elapsed = 0.0;
  if (now > last_refill) elapsed = base::to_seconds(now - last_refill);
  // Example: level 2 after 1.5 s at rate 4 gives 8, capped at a burst of 5.
  const double sum = level + elapsed * rate;
  // fmin: a NaN on one side gives the other side.
  level = std::fmin(sum, burst);
  // The refill time moves even when the level was capped, so time spent full earns nothing later.
  last_refill = now;
}

ClientEntry ClientEntry::fresh(const ServerConfig& config, platform::Instant now) {
  ClientEntry e;
  e.points = config.point_burst;
  e.connection = config.connection_burst;
  e.last_refill = now;
  return e;
}

void ClientEntry::refill(const ServerConfig& config, platform::Instant now) {
  // The first lane refills a copy of the time, so the second still sees the old `last_refill` and
  // both get the same elapsed time. Only the second call stores `now`.
  platform::Instant last = last_refill;
  refill_bucket(points, last, config.point_rate, config.point_burst, now);
  refill_bucket(connection, last_refill, config.connection_rate, config.connection_burst, now);
}

bool ClientEntry::idle(const ServerConfig& config) const {
  // Full lanes are what a fresh entry would have, so erasing such an entry loses nothing.
  return connections == 0 && terrain_requests == 0 && streams == 0 && points >= config.point_burst &&
         connection >= config.connection_burst;
}

PeerTable::PeerTable(const ServerConfig& config, platform::Instant now)
    : config_(config), lan_level_(config.lan_burst), lan_last_refill_(now) {}

void PeerTable::prune_locked(platform::Instant now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it->second.refill(config_, now);
    if (it->second.idle(config_))
      it = entries_.erase(it);
    else
      ++it;
  }
}

ClientEntry& PeerTable::entry_locked(const PeerAddress& peer, platform::Instant now, bool prune) {
  auto it = entries_.find(peer);
  if (it == entries_.end()) {
    // Only a new peer can trigger a prune, and only when the caller asks; existing peers are found
    // without one.
    if (prune && entries_.size() >= kPeerPruneThreshold) prune_locked(now);
    it = entries_.emplace(peer, ClientEntry::fresh(config_, now)).first;
  }
  return it->second;
}

Admission PeerTable::admit(const PeerAddress& peer, platform::Instant now, std::atomic<std::uint64_t>& open_connections) {
  platform::MutexLock guard(lock_);
  const bool loopback = peer.is_loopback();
  const std::uint64_t open = open_connections.load();
  // LAN peers leave `loopback_reserve` connections free for loopback. With max 32 and reserve 4, a
  // LAN peer is busy at 28 open, a loopback one only at 32.
  if (loopback ? open >= config_.max_connections : open + config_.loopback_reserve >= config_.max_connections)
    return Admission::busy;
  ClientEntry& entry = entry_locked(peer, now, true);
  entry.refill(config_, now);
  // The per-peer limits are tested before the LAN bucket, so a refusal here costs the LAN bucket
  // nothing.
  if (entry.connections >= config_.connections_per_peer || entry.connection < 1.0) return Admission::busy;
  if (!loopback) {
    platform::MutexLock lan_guard(lan_lock_);
    refill_bucket(lan_level_, lan_last_refill_, config_.lan_rate, config_.lan_burst, now);
    // Written as a negated `>=` so a NaN level also refuses.
    if (!(lan_level_ >= 1.0)) return Admission::busy;
    lan_level_ -= 1.0;
  }
  entry.connection -= 1.0;
  entry.connections += 1;
  open_connections.fetch_add(1);
  return Admission::admitted;
}

Admission PeerTable::take_stream(const PeerAddress& peer, platform::Instant now, std::atomic<std::uint64_t>& open_streams,
                                 const std::atomic<std::uint64_t>& open_connections) {
  platform::MutexLock guard(lock_);
  if (open_streams.load() >= config_.max_streams) return Admission::busy;
  const std::uint64_t reserve = peer.is_loopback() ? 0 : config_.loopback_reserve;
  // Example: with max 32, loopback reserve 4 and stream reserve 2, a LAN peer still gets a stream
  // at 26 open connections but not at 27.
  if (open_connections.load() + reserve + config_.stream_connection_reserve > config_.max_connections)
    return Admission::busy;
  ClientEntry& entry = entry_locked(peer, now, false);
  if (entry.streams >= config_.streams_per_peer) return Admission::busy;
  entry.streams += 1;
  open_streams.fetch_add(1);
  return Admission::admitted;
}

TerrainAdmission PeerTable::take_terrain_request(const PeerAddress& peer, platform::Instant now, std::size_t points) {
  platform::MutexLock guard(lock_);
  ClientEntry& entry = entry_locked(peer, now, false);
  // The in-flight limit is tested before refilling, and its busy answer carries the shortest wait.
  if (entry.terrain_requests >= config_.terrain_requests_per_peer) return {Admission::busy, kRetryAfterMoment};
  entry.refill(config_, now);
  const double wanted = static_cast<double>(points);
  if (entry.points < wanted) {
    constexpr double kShortest = std::chrono::duration<double>(kRetryAfterMoment).count();
    constexpr double kLongest = std::chrono::duration<double>(kRetryAfterLongest).count();
    // Example: 500 points asked with 100 held at 50 per second gives ceil(400 / 50) = 8 s, then
    // clamped to the allowed range.
    const double seconds = std::clamp(std::ceil((wanted - entry.points) / config_.point_rate), kShortest, kLongest);
    return {Admission::busy, std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  }
  entry.points -= wanted;
  entry.terrain_requests += 1;
  return {Admission::admitted, platform::Nanos{0}};
}

void PeerTable::release_connection(const PeerAddress& peer, platform::Instant now, std::atomic<std::uint64_t>& open_connections) {
  platform::MutexLock guard(lock_);
  const auto it = entries_.find(peer);
  if (it != entries_.end()) {
    ClientEntry& entry = it->second;
    if (entry.connections > 0) entry.connections -= 1;
    entry.refill(config_, now);
    if (entry.idle(config_)) entries_.erase(it);
  }
  open_connections.fetch_sub(1);
}

void PeerTable::release_stream(const PeerAddress& peer, std::atomic<std::uint64_t>& open_streams) {
  platform::MutexLock guard(lock_);
  const auto it = entries_.find(peer);
  // Unlike a released connection, this never erases the entry; a later release_connection or prune
  // may.
  if (it != entries_.end() && it->second.streams > 0) it->second.streams -= 1;
  open_streams.fetch_sub(1);
}

void PeerTable::release_terrain_request(const PeerAddress& peer) {
  platform::MutexLock guard(lock_);
  const auto it = entries_.find(peer);
  if (it != entries_.end() && it->second.terrain_requests > 0) it->second.terrain_requests -= 1;
}

}  // namespace qm::http
