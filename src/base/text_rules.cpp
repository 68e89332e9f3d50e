#include "base/text_rules.hpp"

namespace qm::base {

bool ascii_iequals(std::string_view a, std::string_view b) {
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
    if (value > 65535) return platform::failure(kNotPort);
  }
  return static_cast<std::uint16_t>(value);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qm::base
