#pragma once
// For tests: whether blocks wait to go back to a side, and whether a socket error is a time-out.
// Included by tests, and by the files that define what it declares.
#include "platform/socket.hpp"

namespace qm::platform {

// Whether blocks wait to be freed by the host's side (false) or the module's side (true), side
// blocks or the heap's (defined in handback.cpp).
bool returns_waiting(bool module_side) noexcept;

// Whether the error is the system's time-out, or a would-block that a blocking socket reports
// for one (defined in socket.cpp).
bool timed_out(const NetError& error);

}  // namespace qm::platform
