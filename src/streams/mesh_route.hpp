#pragma once
// GET /v1/mesh: checks the query, the mission, the worker message and the stream limits, registers
// the stream (filing its terrain job when it has areas in the running theatre) and gives it back as
// an opened stream, which the connection runs on its socket once the router is done.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/time.hpp"
#include "http/peer_table.hpp"
#include "http/router.hpp"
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

// A stream to run, or the answer that refuses it, over the process's records. `start` is the
// instant the request was routed; `origin_lines` go into every answer. The stream, run on the
// connection's socket, runs to its end and then lets go of its job.
http::Routed mesh_route(const MeshRecords& records, const std::shared_ptr<http::Server>& server,
                        std::string_view query, const http::PeerAddress& peer, std::string_view origin_lines,
                        platform::Instant start);

}  // namespace qm::streams
