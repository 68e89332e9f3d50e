/*
 * Tests the parsing of the HTTP settings: port_setting takes an optional number and accepts only
 * whole values from 1024 to 65535, giving kPortMessage otherwise; trim_white_space strips ASCII
 * and multibyte UTF-8 spaces from both ends of a text; lan_mode_setting combines the LAN switch
 * and the address text into an off, automatic, address or error mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/settings.hpp"

namespace qm {
namespace {

TEST(Settings, PortIsAWholeNumberFrom1024To65535) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> arg;
    std::optional<std::uint16_t> port;
  };
  // Values are neither rounded nor truncated: 1023.9999 and 8931.5 fail, as do NaN, both
  // infinities, negatives and a missing value.
  const Case cases[] = {{1024.0, 1024}, {65535.0, 65535}, {8931.0, 8931},       {1023.0, std::nullopt},
                        {65536.0, std::nullopt}, {8931.5, std::nullopt}, {nan, std::nullopt},
                        {inf, std::nullopt}, {-inf, std::nullopt}, {-8931.0, std::nullopt},
                        {std::nullopt, std::nullopt}, {1023.9999, std::nullopt}};
  for (const Case& c : cases) {
    const platform::Result<std::uint16_t, std::string_view> port = http::port_setting(c.arg);
    // A missing argument prints as -1 in the failure message.
    EXPECT_EQ(port.ok(), c.port.has_value()) << (c.arg ? *c.arg : -1);
    if (c.port) {
      EXPECT_EQ(port.value(), *c.port) << *c.arg;
    } else {
      EXPECT_EQ(port.error(), http::kPortMessage) << (c.arg ? *c.arg : -1);
    }
  }
}

TEST(Settings, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim_white_space("  192.168.1.20\t\r\n"), "192.168.1.20");
  EXPECT_EQ(base::trim_white_space("\xC2\xA0" "10.0.0.1" "\xE3\x80\x80"), "10.0.0.1");  // NBSP, ideographic space
  EXPECT_EQ(base::trim_white_space("   "), "");
  EXPECT_EQ(base::trim_white_space(""), "");
  EXPECT_EQ(base::trim_white_space("a b"), "a b");
  EXPECT_EQ(base::trim_white_space("\xC3\xA9 "), "\xC3\xA9");  // a non-space multibyte character stays
}

TEST(Settings, LanModeFromSwitchAndAddress) {
  using http::LanModeKind;
  struct Case {
    std::optional<bool> lan_switch;
    std::optional<std::string> address;
    http::LanModeKind kind;
    std::string_view error;
  };
  const Case cases[] = {
      {std::nullopt, "192.168.1.20", http::LanModeKind::off, {}},
      {false, "garbage", http::LanModeKind::off, {}},
      {false, std::nullopt, http::LanModeKind::off, {}},
      {true, std::nullopt, http::LanModeKind::automatic, {}},
      {true, "  192.168.1.20  ", http::LanModeKind::address, {}},
      {true, "10.1.2.3", http::LanModeKind::address, {}},
      {true, "172.31.0.1", http::LanModeKind::address, {}},
      {true, "172.15.0.1", http::LanModeKind::error, http::kLanNotPrivateMessage},
      {true, "8.8.8.8", http::LanModeKind::error, http::kLanNotPrivateMessage},
      {true, "127.0.0.1", http::LanModeKind::error, http::kLanNotPrivateMessage},
      {true, "router.local", http::LanModeKind::error, http::kLanNotIpv4Message},
      {true, "(not text)", http::LanModeKind::error, http::kLanNotIpv4Message},
      {true, "", http::LanModeKind::error, http::kLanNotIpv4Message},
      {true, "192.168.1", http::LanModeKind::error, http::kLanNotIpv4Message},
  };
  for (const Case& c : cases) {
    const http::LanMode mode = http::lan_mode_setting(c.lan_switch, c.address);
    EXPECT_EQ(mode.kind, c.kind) << c.address.value_or("(none)");
    if (c.kind == http::LanModeKind::error) {
      ASSERT_TRUE(mode.error);
      EXPECT_EQ(*mode.error, c.error);
    } else {
      // Only an error mode carries an error text.
      EXPECT_FALSE(mode.error);
    }
  }
  // The address is trimmed before parsing, and the parsed value is kept in the mode's address
  // field.
  EXPECT_EQ(http::lan_mode_setting(true, std::string(" 192.168.1.20 ")).address,
            platform::Ipv4Address::from_octets(192, 168, 1, 20));
}

}  // namespace
}  // namespace qm
