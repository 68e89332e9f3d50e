/*
 * Turns the host's raw `start` arguments into checked settings: a port number, and a LAN mode
 * built from the switch and an address text. A bad input becomes a failure result or an error mode
 * carrying one of the header's messages, so neither function throws on bad input.
 */
#include "http/settings.hpp"

#include <cmath>

#include "base/shared_text.hpp"
#include "base/utf8.hpp"

namespace qm::http {

platform::Result<std::uint16_t, std::string_view> port_setting(std::optional<double> argument) {
  const double p = argument.value_or(std::nan(""));
  // The fraction test also rejects infinities, since infinity minus its truncation is NaN, which
  // is not equal to 0.0; 8080.5 leaves 0.5 and fails, while 8080.0 passes and converts exactly.
  if (p - std::trunc(p) != 0.0 || !(p >= 1024.0) || !(p <= 65535.0)) return platform::failure(kPortMessage);  // NaN fails all
  return static_cast<std::uint16_t>(p);
}

LanMode lan_mode_setting(std::optional<bool> lan_switch, const std::optional<std::string>& address) {
  LanMode mode;
  if (!lan_switch.value_or(false)) return mode;  // off: an address is ignored
  if (!address) {
    mode.kind = LanModeKind::automatic;
    return mode;
  }
  const auto parsed = platform::parse_ipv4(base::trim_white_space(*address));
  if (!parsed) {
    mode.kind = LanModeKind::error;
    mode.error = base::make_text(std::string(kLanNotIpv4Message));
  } else if (!parsed->is_private()) {
    mode.kind = LanModeKind::error;
    mode.error = base::make_text(std::string(kLanNotPrivateMessage));
  } else {
    mode.kind = LanModeKind::address;
    mode.address = *parsed;
  }
  return mode;
}

}  // namespace qm::http
