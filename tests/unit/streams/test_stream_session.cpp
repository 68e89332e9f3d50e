// The mesh stream loop over a real loopback connection, with the terrain work played by a fake:
// the frames a page receives and the end each stream records.
#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bounded_wait.hpp"
#include "platform/time.hpp"
#include "platform/socket.hpp"
#include "platform/wait_word.hpp"
#include "streams/stream_session.hpp"
#include "streams/testing.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace qm {
namespace {

using namespace qm::platform;

struct Pair {
  Socket listener, client, server;
};

Pair connected_pair() {
  Pair p;
  p.listener = listen_tcp(SocketAddressV4{kIpv4Loopback, 0}).value();
  const std::uint16_t port = local_address(p.listener)->port;
  p.client = connect_tcp(SocketAddressV4{kIpv4Loopback, port}, 1s).value();
  Accepted a = accept_tcp(p.listener, 1s);
  p.server = std::move(a.socket);
  EXPECT_TRUE(set_nonblocking(p.server, false));
  EXPECT_TRUE(set_send_timeout(p.server, 10s));
  return p;
}

#if defined(_WIN32)
SOCKET native_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }
#else
int native_of(const Socket& s) { return s.native(); }
#endif

// A socket option of SOL_SOCKET, set on the native handle.
template <class Value>
void set_socket_option(const Socket& s, int option, const Value& value) {
  ASSERT_EQ(setsockopt(native_of(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value), 0);
}

// Waits until the session has sent its first bytes, leaving them to be read: by then it has taken
// its points baseline and the terrain's change count, so whatever the test changes next is news.
void wait_until_streaming(const Socket& client) {
  char first = 0;
  ASSERT_EQ(recv(native_of(client), &first, 1, MSG_PEEK), 1);
}

// Closes the socket with a reset instead of the orderly close.
void reset_close(Socket& s) {
  linger abort_at_once{};
  abort_at_once.l_onoff = 1;
  abort_at_once.l_linger = 0;
  set_socket_option(s, SO_LINGER, abort_at_once);
  s.close();
}

struct Frame {
  std::uint32_t kind = 0;
  std::string payload;
};

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Everything the client receives until the server closes, split into the HTTP head and frames.
struct Received {
  std::string head;
  std::vector<Frame> frames;
  std::vector<std::string> json(std::uint32_t kind) const {
    std::vector<std::string> out;
    for (const Frame& f : frames)
      if (f.kind == kind) out.push_back(f.payload);
    return out;
  }
};

Received parse(const std::string& all) {
  Received r;
  const std::size_t end = all.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  r.head = all.substr(0, end + 4);
  std::size_t at = end + 4;
  while (at + 8 <= all.size()) {
    const std::uint32_t length = u32_at(all, at);
    Frame f{u32_at(all, at + 4), all.substr(at + 8, length)};
    EXPECT_EQ(f.payload.size(), length);
    r.frames.push_back(std::move(f));
    at += 8 + length;
  }
  EXPECT_EQ(at, all.size());
  return r;
}

std::string read_until_closed(Socket& s) {
  EXPECT_TRUE(set_receive_timeout(s, 20s));
  std::string all;
  char buf[4096];
  while (true) {
    const IoResult got = receive(s, buf, sizeof buf);
    if (got.status == IoResult::Status::interrupted) continue;
    if (got.status != IoResult::Status::ok) break;
    all.append(buf, got.bytes);
  }
  return all;
}

class FakeTerrain final : public streams::StreamTerrain {
 public:
  std::mutex m;
  host::MissionPhase phase_value;
  std::optional<std::string> message;
  std::uint64_t counter = 0;
  std::atomic<std::uint32_t> word{0};
  // The job.
  bool gone = false;
  std::deque<streams::PieceCopy> pins;
  std::uint64_t total = 0, done = 0, failed = 0;
  std::set<std::uint32_t> keepable;
  std::uint64_t last_pending_bytes = 0;
  work::AskedPointsLog log;
  std::optional<geo::BlockFitMap> fits_answer;  // none: the host leaves every conversion unanswered
  int fit_asks = 0;

  // The stream's clock stands still unless the test lets time pass: `let_time_pass` moves it on to
  // the end of the stream's current wait (its next beat), and `time_passes` ends every wait that no
  // change ends at its deadline at once. A wait that nothing ends moves the clock on only after a
  // real minute, so that a stream that misses a change ends late (and fails its test) but does not
  // hang it.
  Instant clock = Instant{} + 1000s;
  bool time_passes = false;
  bool pass_pending = false;

  template <class F>
  void change(F&& f) {
    {
      std::lock_guard g(m);
      f();
      counter += 1;
    }
    word.fetch_add(1);
    wake_word_all(word);
  }

  void let_time_pass() {
    {
      std::lock_guard g(m);
      pass_pending = true;
    }
    word.fetch_add(1);
    wake_word_all(word);
  }

  Instant clock_now() {
    std::lock_guard g(m);
    return clock;
  }

  Instant now() override { return clock_now(); }
  host::MissionPhase phase() override {
    std::lock_guard g(m);
    return phase_value;
  }
  std::optional<std::string> worker_message() override {
    std::lock_guard g(m);
    return message;
  }
  std::uint64_t change_counter() override {
    std::lock_guard g(m);
    return counter;
  }
  std::uint64_t wait_for_change(std::uint64_t last_seen, Instant deadline) override {
    const Instant real_limit = monotonic_now() + test::kEventLimit;
    while (true) {
      std::unique_lock g(m);
      if (counter != last_seen || clock >= deadline) return counter;
      if (time_passes || pass_pending || monotonic_now() >= real_limit) {
        pass_pending = false;
        clock = deadline;
        return counter;
      }
      const std::uint32_t w = word.load();
      g.unlock();
      wait_word(word, w, 100ms);
    }
  }
  streams::JobTurn job_turn(std::uint64_t, const streams::StreamControl& control, std::uint64_t pending_bytes) override {
    std::lock_guard g(m);
    streams::JobTurn t;
    last_pending_bytes = pending_bytes;
    if (gone || control.is_replaced()) {
      t.gone = true;
      return t;
    }
    std::uint64_t estimate = pending_bytes;
    while (estimate < streams::kPendingPieceBytes && !pins.empty()) {
      estimate += streams::piece_estimate(pins.front().vertices.size(), pins.front().triangles.size());
      t.taken.push_back(std::move(pins.front()));
      pins.pop_front();
    }
    t.total = total;
    t.done = done;
    t.failed = failed;
    t.pins_left = pins.size();
    if (t.pins_left == 0 && done == total && failed == 0) t.keepable = keepable;
    return t;
  }
  work::AskedBatches asked_since(std::uint64_t after, std::string_view theatre) override { return log.since(after, theatre); }
  Result<geo::BlockFitMap, host::Unanswered> block_fits(std::string_view, const std::vector<geo::BlockKey>&,
                                             Nanos) override {
    std::lock_guard g(m);
    fit_asks += 1;
    if (!fits_answer) return failure(host::Unanswered{});
    return *fits_answer;
  }
};

host::MissionPhase running(const char* theatre) {
  host::MissionPhase p;
  p.code = host::MissionPhase::running;
  p.theatre = base::make_text(theatre);
  return p;
}

struct StreamRun {
  streams::StreamEnd end;
  Received got;
};

// Registers a stream, runs it on a thread, reads everything on this one; `during` runs on the
// client side before reading.
template <class During>
StreamRun run_stream(FakeTerrain& terrain, streams::StreamPlan& plan, const streams::MeshRequest& request, streams::StreamRegistry& registry,
               std::atomic<bool>& stop, Nanos beat, During during) {
  Pair p = connected_pair();
  if (!plan.control) plan.control = streams::new_stream_control();
  plan.stream_id = registry.stream_open(request.page, false, plan.job_id, plan.control, monotonic_now());
  StreamRun run;
  std::thread session([&] {
    run.end = stream_session(p.server, "HTTP/1.1 200 OK\r\n\r\n", request, plan, terrain, registry, stop, beat);
    p.server.close();
  });
  during(p.client);
  const std::string all = read_until_closed(p.client);
  session.join();
  run.got = parse(all);
  return run;
}

StreamRun run_stream(FakeTerrain& terrain, streams::StreamPlan& plan, const streams::MeshRequest& request, streams::StreamRegistry& registry,
               Nanos beat = 1s) {
  std::atomic<bool> stop{false};
  return run_stream(terrain, plan, request, registry, stop, beat, [](Socket&) {});
}

// Waits until the only open stream has sent a state record (a stream that ends first fails the test
// at once).
void wait_for_state_record(streams::StreamRegistry& registry) {
  bool open = true;
  EXPECT_TRUE(test::wait_until([&] {
    const auto streams = streams::StreamsTestAccess::open_streams(registry);
    open = !streams.empty();
    return !open || streams.front().beats > 0;
  }) && open) << "the stream sent no state record";
}

streams::MeshRequest request_of(const char* theatre) {
  streams::MeshRequest r;
  r.page = "page";
  r.theatre = theatre;
  return r;
}

streams::PieceCopy square_piece(std::uint64_t id) {
  streams::PieceCopy p;
  p.id = id;
  p.vertices = {{0, 0, 1}, {64, 0, 2}, {64, 64, 3}, {0, 64, 4}};
  p.triangles = {{0, 1, 2}, {0, 2, 3}};
  return p;
}

streams::StreamPlan tm_plan(std::optional<std::uint64_t> job) {
  streams::StreamPlan plan;
  plan.job_id = job;
  plan.projection = geo::TmParams{33.0, 0.9996, -4998115.0, 99517.0};
  return plan;
}

TEST(StreamSession, JobLessWithoutProbeSendsHeadAndCompleteOnly) {
  FakeTerrain terrain;
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  const StreamRun run = run_stream(terrain, plan, request_of("Caucasus"), registry);
  EXPECT_EQ(run.end.reason, streams::EndReason::complete);
  EXPECT_TRUE(run.end.graceful);
  EXPECT_EQ(run.got.head, "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(run.got.frames.size(), 2u);
  EXPECT_EQ(run.got.frames[0].kind, 1u);
  EXPECT_NE(run.got.frames[0].payload.find("\"projection\":\"none\",\"squares\":0,\"refused\":[]}"), std::string::npos);
  EXPECT_EQ(run.got.frames[1].kind, 6u);
  EXPECT_EQ(run.got.frames[1].payload, "{\"end\":\"complete\",\"failed\":0}");
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::complete), 1u);
  EXPECT_TRUE(streams::StreamsTestAccess::open_streams(registry).empty());
}

TEST(StreamSession, ProbeInTheMenuBeatsUntilItsDeadline) {
  FakeTerrain terrain;
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  streams::MeshRequest request = request_of("Caucasus");
  request.probe = 1s;
  terrain.time_passes = true;
  const Instant started = terrain.clock_now();
  const StreamRun run = run_stream(terrain, plan, request, registry, 250ms);
  // It ends at the probe's end, on the clock it is given: beats at 0, 250, 500 and 750 ms, none later.
  EXPECT_EQ(terrain.clock_now() - started, 1s);
  EXPECT_EQ(run.end.reason, streams::EndReason::complete);
  const std::vector<std::string> states = run.got.json(4);
  ASSERT_EQ(states.size(), 4u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i], "{\"state\":\"paused: menu\",\"squares\":{\"done\":0,\"total\":0},\"failed\":0,\"owed\":0,"
                         "\"beat\":" + std::to_string(i + 1) + "}");
  }
  EXPECT_EQ(run.got.frames.back().payload, "{\"end\":\"complete\",\"failed\":0}");
}

TEST(StreamSession, EndRecordsOfTheEndChecks) {
  struct Case {
    std::function<void(FakeTerrain&, streams::StreamPlan&, std::atomic<bool>&)> setup;
    std::optional<std::uint64_t> job;
    streams::EndReason reason;
    std::string record;
  };
  const std::vector<Case> cases = {
      {[](FakeTerrain& t, streams::StreamPlan&, std::atomic<bool>&) { t.phase_value = running("Syria"); }, std::nullopt,
       streams::EndReason::theatre, "{\"end\":\"theatre\",\"theatre\":\"Syria\"}"},
      {[](FakeTerrain& t, streams::StreamPlan&, std::atomic<bool>&) { t.phase_value.code = host::MissionPhase::other_server; },
       std::nullopt, streams::EndReason::server, "{\"end\":\"server\"}"},
      {[](FakeTerrain& t, streams::StreamPlan&, std::atomic<bool>&) { t.message = "the builder thread ended"; }, 5, streams::EndReason::error,
       "{\"end\":\"error\",\"reason\":\"the exporter can't mesh: the builder thread ended\"}"},
      {[](FakeTerrain&, streams::StreamPlan&, std::atomic<bool>& stop) { stop = true; }, 5, streams::EndReason::stopped,
       "{\"end\":\"error\",\"reason\":\"the exporter stopped\"}"},
      {[](FakeTerrain&, streams::StreamPlan& plan, std::atomic<bool>&) { plan.control->mark_replaced(); }, std::nullopt,
       streams::EndReason::replaced, "{\"end\":\"replaced\"}"},
      {[](FakeTerrain& t, streams::StreamPlan&, std::atomic<bool>&) { t.gone = true; }, 5, streams::EndReason::replaced, "{\"end\":\"replaced\"}"},
  };
  for (const Case& c : cases) {
    FakeTerrain terrain;
    terrain.phase_value = running("Caucasus");
    streams::StreamRegistry registry;
    streams::StreamPlan plan = tm_plan(c.job);
    plan.control = streams::new_stream_control();
    std::atomic<bool> stop{false};
    c.setup(terrain, plan, stop);
    const StreamRun run = run_stream(terrain, plan, request_of("Caucasus"), registry, stop, 1s, [](Socket&) {});
    EXPECT_EQ(run.end.reason, c.reason);
    EXPECT_TRUE(run.end.graceful);
    ASSERT_EQ(run.got.frames.size(), 2u) << end_reason_text(c.reason);
    EXPECT_EQ(run.got.frames[1].kind, 6u);
    EXPECT_EQ(run.got.frames[1].payload, c.record);
    EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, c.reason), 1u);
  }
}

TEST(StreamSession, AReplacedStreamEndsAtItsNextWake) {
  FakeTerrain terrain;
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  plan.control = streams::new_stream_control();
  streams::MeshRequest request = request_of("Caucasus");
  request.probe = 60s;
  std::atomic<bool> stop{false};
  const Instant started = terrain.clock_now();
  const StreamRun run = run_stream(terrain, plan, request, registry, stop, 1s, [&](Socket& client) {
    wait_until_streaming(client);
    plan.control->mark_replaced();
    terrain.change([] {});
  });
  // The clock stood still: the end came with the wake, not at a later beat.
  EXPECT_EQ(terrain.clock_now(), started);
  EXPECT_EQ(run.got.json(4).size(), 1u);
  EXPECT_EQ(run.end.reason, streams::EndReason::replaced);
  EXPECT_EQ(run.got.frames.back().payload, "{\"end\":\"replaced\"}");
}

TEST(StreamSession, APeerThatShutsItsSideEndsTheStreamAtTheNextBeat) {
  FakeTerrain terrain;
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  streams::MeshRequest request = request_of("Caucasus");
  request.probe = 60s;
  Pair p = connected_pair();
  plan.control = streams::new_stream_control();
  plan.stream_id = registry.stream_open("page", false, std::nullopt, plan.control, monotonic_now());
  std::atomic<bool> stop{false};
  streams::StreamEnd end;
  std::thread session([&] {
    end = stream_session(p.server, "H\r\n\r\n", request, plan, terrain, registry, stop, 200ms);
    p.server.close();
  });
  wait_until_streaming(p.client);
  shutdown_send(p.client);
  terrain.let_time_pass();  // to the next beat, where the stream looks at its peer
  const std::string all = read_until_closed(p.client);
  session.join();
  EXPECT_EQ(parse(all).json(6).size(), 0u);
  EXPECT_EQ(end.reason, streams::EndReason::closed);
  EXPECT_FALSE(end.graceful);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::closed), 1u);
}

TEST(StreamSession, AMissionLoadingTheStreamsTheatrePausesItsStates) {
  for (const std::optional<std::uint64_t> job : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5}}) {
    FakeTerrain terrain;
    terrain.phase_value = running("Caucasus");
    terrain.phase_value.code = host::MissionPhase::loading;
    terrain.total = 1;  // a job stream's square stays to do
    streams::StreamRegistry registry;
    streams::StreamPlan plan = tm_plan(job);
    streams::MeshRequest request = request_of("Caucasus");
    request.probe = 1s;
    terrain.time_passes = !job;  // the probe's end ends a job-less stream
    std::atomic<bool> stop{false};
    const StreamRun run = run_stream(terrain, plan, request, registry, stop, 250ms, [&](Socket&) {
      if (!job) return;
      // A job stream runs until stopped, once it has sent a state record.
      wait_for_state_record(registry);
      stop = true;
      terrain.change([] {});
    });
    const std::vector<std::string> states = run.got.json(4);
    ASSERT_GE(states.size(), 1u);
    const std::string squares = job ? "{\"done\":0,\"total\":1}" : "{\"done\":0,\"total\":0}";
    for (std::size_t i = 0; i < states.size(); ++i) {
      EXPECT_EQ(states[i], "{\"state\":\"paused: loading\",\"squares\":" + squares +
                               ",\"failed\":0,\"owed\":0,\"beat\":" + std::to_string(i + 1) + "}");
    }
    EXPECT_EQ(run.end.reason, job ? streams::EndReason::stopped : streams::EndReason::complete);
  }
}

// A peer that stops reading: once the socket's buffers are full the send times out, and the stream
// ends without an end record.
TEST(StreamSession, APeerThatStopsReadingEndsTheStreamByTheSendTimeOut) {
  FakeTerrain terrain;
  terrain.phase_value = running("Caucasus");
  terrain.total = 2;
  terrain.done = 1;
  streams::PieceCopy big = square_piece(0);
  big.vertices.assign(10000, {0, 0, 1});  // a frame of 140 kB
  for (std::uint64_t id = 1; id <= 40; ++id) {
    big.id = id;
    terrain.pins.push_back(big);
  }
  streams::StreamRegistry registry;
  streams::StreamPlan plan = tm_plan(3);
  plan.control = streams::new_stream_control();
  plan.stream_id = registry.stream_open("page", false, plan.job_id, plan.control, monotonic_now());
  Pair p = connected_pair();
  set_socket_option(p.server, SO_SNDBUF, 65536);
  set_socket_option(p.client, SO_RCVBUF, 65536);
  EXPECT_TRUE(set_send_timeout(p.server, 200ms));
  std::atomic<bool> stop{false};
  const streams::StreamEnd end =
      stream_session(p.server, "HTTP/1.1 200 OK\r\n\r\n", request_of("Caucasus"), plan, terrain, registry, stop, 1s);
  EXPECT_EQ(end.reason, streams::EndReason::timeout);
  EXPECT_FALSE(end.graceful);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::timeout), 1u);
  EXPECT_TRUE(streams::StreamsTestAccess::open_streams(registry).empty());
  EXPECT_FALSE(terrain.pins.empty()) << "the stream stopped taking pieces it could not send";
}

// A peer that resets the connection: the next send or receive fails, and the stream ends without
// an end record.
TEST(StreamSession, APeerThatResetsTheConnectionEndsTheStream) {
  FakeTerrain terrain;
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  plan.control = streams::new_stream_control();
  plan.stream_id = registry.stream_open("page", false, std::nullopt, plan.control, monotonic_now());
  streams::MeshRequest request = request_of("Caucasus");
  request.probe = 60s;
  Pair p = connected_pair();
  std::atomic<bool> stop{false};
  streams::StreamEnd end;
  std::thread session([&] { end = stream_session(p.server, "H\r\n\r\n", request, plan, terrain, registry, stop, 100ms); });
  char first[8];
  EXPECT_TRUE(set_receive_timeout(p.client, 20s));
  EXPECT_EQ(receive(p.client, first, sizeof first).status, IoResult::Status::ok);  // the stream runs
  reset_close(p.client);
  terrain.let_time_pass();  // to the next beat, whose record meets the reset
  session.join();
#if defined(_WIN32)
  // Under Wine the reset is at times reported as an orderly close (the Windows tests run there).
  EXPECT_TRUE(end.reason == streams::EndReason::reset || end.reason == streams::EndReason::closed) << streams::end_reason_text(end.reason);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::reset) + streams::StreamsTestAccess::end_count(registry, streams::EndReason::closed), 1u);
#else
  EXPECT_EQ(end.reason, streams::EndReason::reset);
  EXPECT_EQ(streams::StreamsTestAccess::end_count(registry, streams::EndReason::reset), 1u);
#endif
  EXPECT_FALSE(end.graceful);
}

TEST(StreamSession, JobPiecesStatesDropAndComplete) {
  FakeTerrain terrain;
  terrain.phase_value = running("Caucasus");
  terrain.total = 2;
  terrain.done = 1;
  terrain.pins = {square_piece(6), square_piece(7)};
  terrain.keepable = {6, 7};
  streams::StreamRegistry registry;
  streams::StreamPlan plan = tm_plan(3);
  plan.squares_total = 2;
  plan.refused = {1};
  streams::MeshRequest request = request_of("Caucasus");
  request.have = {{5, 9}};
  std::atomic<bool> stop{false};
  const StreamRun run = run_stream(terrain, plan, request, registry, stop, 1s, [&](Socket& client) {
    wait_until_streaming(client);
    terrain.change([&] { terrain.done = 2; });
  });
  EXPECT_EQ(run.end.reason, streams::EndReason::complete);
  std::vector<std::uint32_t> kinds;
  for (const Frame& f : run.got.frames) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{1, 3, 3, 4, 2, 6}));
  EXPECT_NE(run.got.frames[0].payload.find("\"projection\":\"tm\",\"squares\":2,\"refused\":[1]}"), std::string::npos);
  EXPECT_EQ(u32_at(run.got.frames[1].payload, 24), 6u);
  EXPECT_EQ(u32_at(run.got.frames[2].payload, 24), 7u);
  EXPECT_EQ(run.got.frames[3].payload,
            "{\"state\":\"meshing\",\"squares\":{\"done\":1,\"total\":2},\"failed\":0,\"owed\":0,\"beat\":1}");
  EXPECT_EQ(run.got.frames[4].payload, "{\"drop\":\"5,8-9\"}");
  EXPECT_EQ(run.got.frames[5].payload, "{\"end\":\"complete\",\"failed\":0}");
}

TEST(StreamSession, FailedSquaresSendNoDrop) {
  FakeTerrain terrain;
  terrain.phase_value = running("Caucasus");
  terrain.total = 3;
  terrain.done = 3;
  terrain.failed = 2;
  streams::StreamRegistry registry;
  streams::StreamPlan plan = tm_plan(3);
  streams::MeshRequest request = request_of("Caucasus");
  request.have = {{5, 9}};
  const StreamRun run = run_stream(terrain, plan, request, registry);
  ASSERT_EQ(run.got.frames.size(), 2u);
  EXPECT_EQ(run.got.frames[1].payload, "{\"end\":\"complete\",\"failed\":2}");
}

// The page holds its have ranges and every piece the stream sent it; the drop names those it may
// not keep for the requested cells, such as a piece sent earlier in the stream and re-cut since.
TEST(StreamSession, TheDropCoversThePiecesSentInTheStreamToo) {
  struct Case {
    geo::HaveRanges have;
    std::vector<std::uint64_t> sent;
    std::set<std::uint32_t> keepable;
    const char* drop;  // none: no drop record
  };
  const std::vector<Case> cases = {
      {{}, {6, 7}, {6, 7}, nullptr},        // a fresh page that keeps all it got
      {{}, {6, 7}, {7}, "6"},               // 6 was re-cut into 7 after it was sent
      {{{2, 3}}, {6, 7}, {3, 7}, "2,6"},    // one held piece and one sent piece are gone
      {{{5, 6}}, {7}, {7}, "5-6"},          // held ids next to a sent one make one range
      {{{5, 9}}, {6, 7}, {6, 7}, "5,8-9"},  // sent ids inside the have ranges change nothing
  };
  for (const Case& c : cases) {
    FakeTerrain terrain;
    terrain.phase_value = running("Caucasus");
    terrain.total = 1;
    terrain.done = 1;
    for (const std::uint64_t id : c.sent) terrain.pins.push_back(square_piece(id));
    terrain.keepable = c.keepable;
    streams::StreamRegistry registry;
    streams::StreamPlan plan = tm_plan(3);
    streams::MeshRequest request = request_of("Caucasus");
    request.have = c.have;
    const StreamRun run = run_stream(terrain, plan, request, registry);
    EXPECT_EQ(run.end.reason, streams::EndReason::complete);
    const std::vector<std::string> drops = run.got.json(2);
    if (c.drop) {
      ASSERT_EQ(drops.size(), 1u) << c.drop;
      EXPECT_EQ(drops[0], std::string("{\"drop\":\"") + c.drop + "\"}");
    } else {
      EXPECT_TRUE(drops.empty()) << drops.front();
    }
  }
}

TEST(StreamSession, AnUnconvertiblePieceWaitsOwedUntilItsFitArrives) {
  FakeTerrain terrain;
  terrain.phase_value = running("Caucasus");
  terrain.total = 1;
  terrain.done = 1;
  terrain.pins = {square_piece(9)};
  terrain.keepable = {9};
  streams::StreamRegistry registry;
  streams::StreamPlan plan;
  plan.job_id = 4;
  plan.projection = streams::BlocksProjection{};
  std::atomic<bool> stop{false};
  const StreamRun run = run_stream(terrain, plan, request_of("Caucasus"), registry, stop, 100ms, [&](Socket&) {
    wait_for_state_record(registry);  // one beat with the piece owed
    terrain.change([&] {
      geo::BlockFitMap fits;
      geo::BlockFit f;
      f.key = {0, 0};
      f.lat = {42, 0, 0.1, 0, 0, 0};
      f.lon = {41, 0.1, 0, 0, 0, 0};
      fits.emplace(f.key, f);
      terrain.fits_answer = fits;
    });
  });
  EXPECT_EQ(run.end.reason, streams::EndReason::complete);
  std::vector<std::uint32_t> kinds;
  for (const Frame& f : run.got.frames) kinds.push_back(f.kind);
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), 1u);
  // Beats of one owed piece, then the piece with its state record, then the end.
  const std::vector<std::string> states = run.got.json(4);
  EXPECT_NE(states.front().find("\"owed\":1"), std::string::npos);
  EXPECT_NE(states.back().find("\"owed\":0"), std::string::npos);
  EXPECT_EQ(kinds[kinds.size() - 3], 3u);
  EXPECT_EQ(kinds.back(), 6u);
  // One ask in each of the two turns: between them the stream waits for the change, it does not spin.
  EXPECT_EQ(terrain.fit_asks, 2);
}

// The payloads of a run's points frames, in order.
std::vector<std::string> points_frames(const StreamRun& run) {
  std::vector<std::string> points;
  for (const Frame& f : run.got.frames)
    if (f.kind == 5) points.push_back(f.payload);
  return points;
}

// A terrain with a mission running in Caucasus whose sampler has asked one batch already; returns
// the theatre's name.
base::SharedText asked_before(FakeTerrain& terrain) {
  terrain.phase_value = running("Caucasus");
  auto caucasus = base::make_text("Caucasus");
  terrain.log.append(caucasus, std::make_shared<const work::AskedPoints>(work::AskedPoints{{1, 1}}));
  return caucasus;
}

TEST(StreamSession, PointsFramesOnlyForBatchesAfterTheStart) {
  FakeTerrain terrain;
  const auto caucasus = asked_before(terrain);
  streams::StreamRegistry registry;
  streams::StreamPlan plan = tm_plan(std::nullopt);
  streams::MeshRequest request = request_of("Caucasus");
  request.points = true;
  request.probe = 1s;
  std::atomic<bool> stop{false};
  const StreamRun run = run_stream(terrain, plan, request, registry, stop, 1s, [&](Socket& client) {
    wait_until_streaming(client);
    terrain.log.append(base::make_text("Syria"), std::make_shared<const work::AskedPoints>(work::AskedPoints{{5, 5}}));
    terrain.log.append(caucasus, std::make_shared<const work::AskedPoints>(work::AskedPoints{{2, 2}, {3, 3}, {4, 4}}));
    terrain.change([] {});
    terrain.let_time_pass();  // then on to the probe's end
  });
  const std::vector<std::string> points = points_frames(run);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].size(), 44u);
  EXPECT_EQ(u32_at(points[0], 16), 3u);
  EXPECT_EQ(points[0].substr(20, 8), std::string(8, '\0'));
}

// A job stream's baseline is taken before its job is filed: batches the sampler asked in between,
// before the loop started, are framed too.
TEST(StreamSession, PointsFramesFromTheBaselineOfItsPlan) {
  FakeTerrain terrain;
  const auto caucasus = asked_before(terrain);
  streams::StreamRegistry registry;
  streams::StreamPlan plan = tm_plan(std::nullopt);
  plan.points_after = terrain.log.since(std::numeric_limits<std::uint64_t>::max(), "").counter;
  terrain.log.append(caucasus, std::make_shared<const work::AskedPoints>(work::AskedPoints{{2, 2}, {3, 3}}));
  streams::MeshRequest request = request_of("Caucasus");
  request.points = true;
  const StreamRun run = run_stream(terrain, plan, request, registry);
  const std::vector<std::string> points = points_frames(run);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(u32_at(points[0], 16), 2u);
}

}  // namespace
}  // namespace qm
