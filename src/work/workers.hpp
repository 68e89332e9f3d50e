#pragma once
// The two terrain worker threads, "quillmarsh-exporter-sampler" and "quillmarsh-exporter-builder":
// started once per process by the first `start`, run for the life of the process (nothing joins
// them; `stop` leaves them running), and report their end through the worker message.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/height_queue.hpp"
#include "host/mission_phase.hpp"
#include "host/snapshot.hpp"
#include "host/stats.hpp"
#include "platform/thread.hpp"
#include "work/terrain_state.hpp"

namespace qm::work {

using platform::SpawnThread;

// The two workers.
enum class WorkerRole : std::uint8_t { sampler, builder };

// The role's text, as thread names and worker messages use it: "sampler" or "builder".
const char* role_text(WorkerRole role);

// What the workers are handed at their start besides their state: the records the sampler learns
// the mission phase from, and the height queues it asks the host through. All outlive the workers.
struct WorkerLinks {
  const host::ModuleStats& stats;
  const host::SnapshotSlot& snapshots;
  host::HeightQueues& queues;
};

// The exit guard of a worker thread: on every way out of the thread body it clears `busy` (the
// sampler's asking flag, the builder's building flag) and records "the {role} thread ended", or "... stopped on a panic (see health.lastPanic)" while a fault
// unwinds the thread.
class WorkerExit {
 public:
  WorkerExit(std::shared_ptr<TerrainState> state, WorkerRole role, std::atomic<std::uint8_t>& busy);
  ~WorkerExit();
  WorkerExit(const WorkerExit&) = delete;
  WorkerExit& operator=(const WorkerExit&) = delete;

 private:
  std::shared_ptr<TerrainState> state_;
  WorkerRole role_;
  std::atomic<std::uint8_t>& busy_;
  int exceptions_;
};

// The thread bodies; nothing escapes them.
void sampler_thread_main(std::shared_ptr<TerrainState> state, std::shared_ptr<const host::PhaseSource> phases,
                         host::HeightQueues& queues);
void builder_thread_main(std::shared_ptr<TerrainState> state);

// Starts both workers on the state, on the calling thread (the launcher's; tests pass their own
// spawn). A thread that cannot be started is recorded as the worker message "could not start the
// {role} thread: {error}"; the other is still started.
void start_workers(const std::shared_ptr<TerrainState>& state, const WorkerLinks& links,
                   const SpawnThread& spawn = &platform::spawn_thread);

// The terrain work of the process: its state, made by the first `start` on the host's thread (none
// before), and the two workers started on it then. The process has one, in its context.
class TerrainWork {
 public:
  TerrainWork() = default;
  TerrainWork(const TerrainWork&) = delete;
  TerrainWork& operator=(const TerrainWork&) = delete;

  // Makes the state once, on the calling thread (later calls return the same one).
  TerrainStateRef make_state();

  // The first call makes the state and has the launcher start its workers with `links`; later
  // calls do nothing. When the launcher cannot be created, both workers are recorded as not
  // started, with the system's text.
  void start(const WorkerLinks& links);

  // The state, or null before it was made.
  TerrainStateRef state() const;

 private:
  std::once_flag made_once_;
  std::once_flag started_once_;
  // Stored with release once `state_` is set; a reader that acquires it non-null may read `state_`.
  std::atomic<TerrainState*> made_{nullptr};
  TerrainStateRef state_;  // written once, inside the one-time initialiser
};

}  // namespace qm::work
