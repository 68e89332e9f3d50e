#pragma once
// For tests: whether blocks wait to go back to a side, whether a socket error is a time-out, and
// whether pages are mapped. Included by tests, and by the files that define what it declares.
#include <cstddef>

#include "platform/socket.hpp"

namespace qm::platform {

// Whether blocks wait to be freed by the host's side (false) or the module's side (true), side
// blocks or the heap's (defined in handback.cpp).
bool returns_waiting(bool module_side) noexcept;

// Whether the error is the system's time-out, or a would-block that a blocking socket reports
// for one (defined in socket.cpp).
bool timed_out(const NetError& error);

// Whether every page of the `bytes` from `block` is mapped in the process (defined in
// page_block.cpp of each system).
bool pages_mapped(const void* block, std::size_t bytes) noexcept;

// Whether any page of the `bytes` from `block` has memory of the process behind it: resident on
// Linux, committed on Windows (defined in page_block.cpp of each system).
bool pages_resident(const void* block, std::size_t bytes) noexcept;

}  // namespace qm::platform
