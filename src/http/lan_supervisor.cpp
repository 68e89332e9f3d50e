/*
 * Keeps one LAN listener on the wanted address. `run` calls `pass` every 100 ms, and `pass`
 * notices a current listener whose accept loop ended and calls `check` once `next_check_` is due.
 * `check` retires a listener whose address is no longer wanted into `old_` before starting one on
 * the new address. `shut_down` retires every listener on the stop flag, and the two free functions
 * turn a route or a given address into the wanted address or its failure text.
 */
#include "http/lan_supervisor.hpp"

#include <algorithm>

namespace qm::http {

// Starting `next_check_` at the current time makes the very first pass run a check.
LanSupervisor::LanSupervisor(LanEnvironment& env) : env_(env), next_check_(env.now()) {}

void LanSupervisor::run() {
  bool first = true;
  for (;;) {
    if (!first) env_.sleep(kLanPassInterval);
    first = false;
    if (!pass()) return;
  }
}

bool LanSupervisor::pass() {
  if (env_.stopping()) {
    shut_down();
    return false;
  }
  const platform::Instant now = env_.now();
  if (current_ && current_->stopped.load(std::memory_order_acquire)) {
    // Its accept loop gave up (an error streak or a fault): report it and look again soon.
    current_.reset();
    env_.set_state(LanState::not_listening(lan_stopped_accepting_text));
    // `min` keeps an earlier due check. With a check due in 8 s, now + 100 ms wins, so the
    // following pass checks.
    next_check_ = std::min(next_check_, saturating_add(now, kLanRecheckAfterStop));
  }
  if (now >= next_check_) check(now);
  return true;
}

void LanSupervisor::check(platform::Instant now) {
  // Set before any early return, so an unchanged or failed check waits the full 10 s unless the
  // busy-port case below shortens it.
  next_check_ = saturating_add(now, kLanCheckInterval);

  // Older listeners: forget those that have stopped, keep the newest few, wake them again.
  std::erase_if(old_, [](const std::shared_ptr<LanListener>& l) { return l->stopped.load(std::memory_order_acquire); });
  while (old_.size() > kLanOldListenersKept) old_.pop_front();
  for (const auto& listener : old_) {
    if (env_.check_local(listener->address.address)) env_.wake(listener->address);
  }

  const WantedAddress wanted = env_.wanted();
  if (wanted && current_ && current_->address.address == *wanted) return;

  std::shared_ptr<LanListener> given_up;
  if (current_) {
    let_go(*current_);
    // `given_up` keeps the retired listener reachable after the move, for the busy-port test after
    // a failed start.
    given_up = current_;
    old_.push_back(std::move(current_));
    current_.reset();
  }

  if (!wanted) {
    env_.set_state(LanState::not_listening(wanted.error()));
    return;
  }
  // The port must be free on that address: an older listener on it is waited for first.
  for (const auto& listener : old_) {
    if (listener->address.address == *wanted) stop_and_wait(*listener);
  }
  StartedListener started = env_.start_accept(*wanted);
  if (started) {
    current_ = std::move(started).value();
    env_.set_state(LanState::listening(*wanted));
    return;
  }
  env_.set_state(LanState::not_listening(started.error()));
  // The start failed while the retired listener still held its port, so look again in 1 s rather
  // than 10 s.
  if (given_up && !given_up->stopped.load(std::memory_order_acquire)) {
    next_check_ = saturating_add(env_.now(), kLanRecheckBusyPort);
  }
}

void LanSupervisor::let_go(LanListener& listener) {
  listener.stop.store(true, std::memory_order_release);
  if (env_.check_local(listener.address.address)) env_.wake(listener.address);
}

// Expects a listener already told to stop; it only wakes and polls. Returns on stopped, on the
// server stopping, or after 1 s, whichever comes first; the 10 ms poll is cut to the time left.
void LanSupervisor::stop_and_wait(LanListener& listener) {
  if (listener.stopped.load(std::memory_order_acquire)) return;
  if (env_.check_local(listener.address.address)) env_.wake(listener.address);
  const platform::Instant deadline = saturating_add(env_.now(), kLanStopWait);
  for (;;) {
    if (listener.stopped.load(std::memory_order_acquire)) return;
    if (env_.stopping()) return;
    const platform::Instant now = env_.now();
    if (now >= deadline) return;
    env_.sleep(std::min(kLanStopPoll, deadline - now));
  }
}

void LanSupervisor::shut_down() {
  if (current_) {
    let_go(*current_);
    current_.reset();
  }
  for (const auto& listener : old_) let_go(*listener);
  old_.clear();
  env_.set_state(LanState::not_listening_yet());
}

WantedAddress wanted_from_route(const platform::RouteSource& route) {
  if (!route) {
    // Only a failed socket carries its own text; every other route failure reads as no connection.
    if (route.error().kind == platform::NoRoute::Kind::no_socket) {
      return platform::failure("could not look up the network address: " + route.error().error.text);
    }
    return platform::failure("no network connection");
  }
  const platform::Ipv4Address address = *route;
  if (address == platform::kIpv4Any) return platform::failure("no network connection");
  if (!address.is_private()) {
    return platform::failure(
        "this PC's network address isn't a private LAN address (a VPN or a public connection?); "
        "set `address` in the settings file");
  }
  return address;
}

WantedAddress wanted_given(platform::Ipv4Address address, const platform::Result<void, std::string>& checked) {
  if (!checked) return platform::failure(checked.error());
  return address;
}

}  // namespace qm::http
