#pragma once
// GET /v1/mesh: checks the query, the mission, the worker message and the stream limits, registers
// the stream (filing its terrain job when it has areas in the running theatre) and gives it back to
// the route table, which runs it on the connection's socket once the router is done.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/time.hpp"
#include "http/peer_table.hpp"
#include "http/slots.hpp"
#include "streams/mesh_records.hpp"
#include "streams/mesh_request.hpp"
#include "streams/stream_session.hpp"

namespace qm::http {
class Server;
}  // namespace qm::http

namespace qm::streams {

struct MeshJobHold;  // the guards of a stream's terrain job

// A registered stream, ready to run: its request, the 200 head, its plan, and what it holds.
struct MeshStreamStart {
  MeshRequest request;
  std::string head;
  StreamPlan plan;
  std::shared_ptr<MeshJobHold> job;  // none for a job-less stream
  std::optional<http::RequestSlot> slot;
};

using MeshRouteResult = platform::Result<MeshStreamStart, std::string>;

// A stream to run, or the answer that refuses it, over the process's records. `start` is the
// instant the request was routed; `origin_lines` go into every answer.
MeshRouteResult mesh_route(const MeshRecords& records, const std::shared_ptr<http::Server>& server,
                           std::string_view query, const http::PeerAddress& peer, std::string_view origin_lines,
                           platform::Instant start);

// Runs a started stream on the connection's socket to its end, then lets go of its job.
StreamEnd run_mesh_stream(const MeshRecords& records, platform::Socket& socket, MeshStreamStart start,
                          http::Server& server);

}  // namespace qm::streams
