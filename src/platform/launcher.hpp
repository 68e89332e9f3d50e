#pragma once
// The launcher: the one thread of the module that starts the module's threads for the host's calls.
//
// Creating a thread frees, on the creating thread, what an ended thread left on the stack that the
// C library hands out again (its thread-local blocks, chunks of that thread's arena): a host thread
// that created the module's threads would free module memory with every `start` and `stop`, and
// the chunks would then pass through its cache into its own allocations. So the host's calls hand
// the creation to the launcher, a module thread that waits on a word for tasks and runs them in
// the order they came. The host's thread never waits for it: a task is pushed onto a lock-free
// list and the word is bumped and woken.
//
// The launcher itself is created by the first `launch` of the process, on the calling thread (the
// host's, at the first `start`). That creation frees nothing of the module's: every other thread of
// the module is created by the launcher or by a thread it created, so none has ended yet.
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace qm::platform {

// The launcher's full name; Linux shows "qm-launcher".
inline constexpr const char* kLauncherName = "quillmarsh-exporter-launcher";

// Hands `task` to the launcher, which runs it soon on its own thread (after the tasks handed
// earlier). Never waits for the launcher; from any thread. The task is destroyed on the calling
// thread's side (the host's at its next `free_returns`), so what it holds is freed there; it must
// not let an exception escape. Fails, with the system's text, only when the launcher was never
// running and cannot be created now: then no thread of the module exists, and the task is dropped
// without running.
Result<void, std::string> launch(std::function<void()> task);

}  // namespace qm::platform
