#pragma once
// The server settings that `start` takes from the host: port, LAN switch and address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "base/utf8.hpp"  // trim_white_space: the address setting is trimmed with it
#include "http/server.hpp"

namespace qm::http {

inline constexpr std::string_view kPortMessage = "port must be a whole number from 1024 to 65535";
inline constexpr std::string_view kLanNotIpv4Message =
    "the address setting isn't an IPv4 address like \"192.168.1.20\"";
inline constexpr std::string_view kLanNotPrivateMessage =
    "the address setting isn't a private LAN address (10.x.x.x, 172.16-31.x.x or 192.168.x.x)";

// The port argument: a whole number from 1024 to 65535, else `kPortMessage`.
platform::Result<std::uint16_t, std::string_view> port_setting(std::optional<double> argument);

// The LAN mode from the switch (only the boolean true turns it on) and the address text (nullopt
// when none was given). The address is trimmed of white space and must be a private IPv4 address.
LanMode lan_mode_setting(std::optional<bool> lan_switch, const std::optional<std::string>& address);

}  // namespace qm::http
