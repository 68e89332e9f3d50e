/*
 * Starts the two terrain workers once per process and reports how each ends. TerrainWork::start
 * makes the shared state once and hands start_workers to the launcher, or runs it with a refusing
 * spawn when the launcher cannot start. start_workers spawns each thread body and records any
 * spawn failure. Each body sets up a WorkerExit guard first, so its busy flag is cleared and its
 * end is recorded on every way out.
 */
#include "work/workers.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "base/fault.hpp"
#include "platform/launcher.hpp"
#include "work/builder_run.hpp"
#include "work/sampler_run.hpp"
#include "work/worker_message.hpp"

namespace qm::work {

const char* role_text(WorkerRole role) {
  switch (role) {
    case WorkerRole::sampler:
      return "sampler";
    case WorkerRole::builder:
      return "builder";
  }
  // Reached only for a value outside the enum's two roles.
  return "worker";
}

namespace {

std::string thread_name(WorkerRole role) { return std::string("quillmarsh-exporter-") + role_text(role); }

}  // namespace

WorkerExit::WorkerExit(std::shared_ptr<TerrainState> state, WorkerRole role, std::atomic<std::uint8_t>& busy)
    : state_(std::move(state)), role_(role), busy_(busy), exceptions_(std::uncaught_exceptions()) {}

WorkerExit::~WorkerExit() {
  busy_.store(0);
  // More uncaught exceptions than at construction means the guard is being destroyed by unwinding
  // from the thread body, not by a normal return.
  const bool unwinding = std::uncaught_exceptions() > exceptions_;
  try {
    record_panic(*state_, std::string("the ") + role_text(role_) + " thread " +
                              (unwinding ? "stopped on a panic (see health.lastPanic)" : "ended"));
  } catch (...) {
    // Out of memory while reporting: the thread still ends quietly.
  }
}

void sampler_thread_main(std::shared_ptr<TerrainState> state, std::shared_ptr<const host::PhaseSource> phases,
                         host::HeightQueues& queues) {
  try {
    // Built inside the try, so its destructor runs while an escaping fault unwinds, before the
    // catch swallows that fault.
    WorkerExit exit(state, WorkerRole::sampler, queues.sampler_asking);
    state->sampler.set(platform::current_parker());
    sampler_run(*state, *phases, queues);
  } catch (...) {
    (void)base::caught_message();
  }
}

void builder_thread_main(std::shared_ptr<TerrainState> state) {
  try {
    WorkerExit exit(state, WorkerRole::builder, state->building);
    state->builder.set(platform::current_parker());
    builder_run(*state);
  } catch (...) {
    (void)base::caught_message();
  }
}

void start_workers(const std::shared_ptr<TerrainState>& state, const WorkerLinks& links, const SpawnThread& spawn) {
  // Made on this thread (the launcher's) and held by the sampler for the life of the process.
  std::shared_ptr<const host::PhaseSource> phases = std::make_shared<const host::PublishedPhase>(links.stats, links.snapshots);
  host::HeightQueues& queues = links.queues;
  // A failed spawn is recorded, and the other role is still attempted.
  const auto start = [&](WorkerRole role, std::function<void()> body) {
    if (auto started = spawn(thread_name(role), platform::Priority::below_normal_computing, std::move(body)); !started)
      record_panic(*state, std::string("could not start the ") + role_text(role) + " thread: " + started.error());
  };
  start(WorkerRole::sampler, [state, phases, &queues] { sampler_thread_main(state, phases, queues); });
  start(WorkerRole::builder, [state] { builder_thread_main(state); });
}

TerrainStateRef TerrainWork::make_state() {
  // call_once makes concurrent callers wait until the one state exists; made_ is published with
  // release after state_ is written.
  std::call_once(made_once_, [&] {
    state_ = std::make_shared<TerrainState>();
    made_.store(state_.get(), std::memory_order_release);
  });
  return state_;
}

void TerrainWork::start(const WorkerLinks& links) {
  std::call_once(started_once_, [&] {
    TerrainStateRef state = make_state();
    // Refused only while no thread of the module exists: recording the texts here waits for no one.
    if (auto launched = platform::launch([state, links] { start_workers(state, links); }); !launched)
      start_workers(state, links, platform::refusing_spawn(launched.error()));
  });
}

TerrainStateRef TerrainWork::state() const {
  // The acquire pairs with the release in make_state, so a non-null made_ means state_ is fully
  // written.
  if (made_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return state_;
}

}  // namespace qm::work
