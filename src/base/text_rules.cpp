/*
 * Byte-level checks on text from peers: an ASCII-only case-insensitive compare, a port parser, and
 * one percent-escape decoder shared by both public decoding functions. decode_query_value decodes
 * every escape, and decode_escapes decodes only the listed bytes.
 */
#include "base/text_rules.hpp"

#include "base/fault.hpp"

namespace qm::base {

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Only A-Z fold to lower case. Bytes of 0x80 and above are compared exactly, so non-ASCII
  // letters that differ in case differ here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

platform::Parsed<std::uint16_t> parse_port(std::string_view text) {
  constexpr std::string_view kNotPort = "not a decimal port";
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return platform::failure(kNotPort);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return platform::failure(kNotPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value stays below 655360 and the uint32 never overflows.
    // Leading zeros pass ("0080" is 80), and "65536" fails.
    if (value > 65535) return platform::failure(kNotPort);
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One left-to-right pass, so a decoded byte is never read again as part of an escape. `bytes`
// empty decodes every escape, "+" as a space, and refuses a "%" without two hex digits.
std::optional<std::string> decode(std::string_view raw, std::string_view bytes) {
  const bool every = bytes.empty();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && every) {
      out.push_back(' ');
      continue;
    }
    if (c == '%') {
      // The bound makes sure two bytes follow the "%". A "%" among the last two bytes counts as
      // lacking its hex digits.
      const int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        const char byte = static_cast<char>(hi * 16 + lo);
        if (every || bytes.find(byte) != std::string_view::npos) {
          out.push_back(byte);
          i += 2;
          continue;
        }
      } else if (every) {
        return std::nullopt;
      }
    }
    // An escape of an unlisted byte, or a malformed one when only some bytes are decoded, falls
    // through to here. Its "%" is copied now and its two characters on the next turns:
    // decode_escapes("a%2Cb%41", ",") gives "a,b%41".
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_query_value(std::string_view raw) { return decode(raw, {}); }

std::string decode_escapes(std::string_view raw, std::string_view bytes) {
  base::check(!bytes.empty(), "decode_escapes names the bytes it decodes");
  // With `bytes` non-empty, decode never returns none, so this dereference holds.
  return *decode(raw, bytes);
}

}  // namespace qm::base
