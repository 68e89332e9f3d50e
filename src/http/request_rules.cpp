/*
 * Checks the Host and Origin headers of a parsed request head, and reads values out of a query
 * string. origin_check gives none when there is no Origin header, refused for a repeated,
 * non-UTF-8 or unlisted origin, and allowed with the lines to add to the answer. host_rule_passes
 * accepts only a single Host header that names a local address with the server's port. Both read
 * headers through field_values, so header names match whatever their ASCII case.
 */
#include "http/request_rules.hpp"

#include "platform/socket.hpp"
#include "base/text_rules.hpp"

namespace qm::http {

namespace {

// Takes the host with any port already stripped. The bracketed IPv6 loopback is matched only in
// exactly this form; any other IPv6 text fails parse_ipv4 and is refused.
bool allowed_origin_host(std::string_view host) {
  if (host == "[::1]" || base::ascii_iequals(host, "localhost")) return true;
  const auto address = platform::parse_ipv4(host);
  return address && (address->is_private() || address->is_loopback());
}

// An empty text counts as all digits, so the caller checks for emptiness itself.
bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

OriginResult origin_check(const RequestHead& head) {
  OriginResult result;
  const auto values = field_values(head, "origin");
  if (values.empty()) return result;
  result.kind = OriginResult::Kind::refused;
  // Two Origin headers are refused even when each one alone would be allowed.
  if (values.size() > 1 || !base::is_valid_utf8(values[0])) return result;
  const std::string_view value = values[0];
  bool allowed = value == kPageOrigin;
  if (!allowed) {
    constexpr std::string_view kScheme = "http://";
    if (value.substr(0, kScheme.size()) != kScheme) return result;
    std::string_view host = value.substr(kScheme.size());
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      // Only a non-empty run of at most five digits is stripped as a port; its value is not
      // range-checked, so ":99999" is stripped too.
      if (!port.empty() && port.size() <= 5 && all_digits(port)) host = host.substr(0, colon);
    }
    allowed = allowed_origin_host(host);
  }
  if (!allowed) return result;
  result.kind = OriginResult::Kind::allowed;
  // Echoes the Origin value exactly as received.
  result.header_text = "Access-Control-Allow-Origin: ";
  result.header_text.append(value);
  result.header_text += "\r\nVary: Origin\r\n";
  return result;
}

bool host_rule_passes(const RequestHead& head, std::uint16_t port, std::optional<std::string_view> local_ipv4_text) {
  const auto values = field_values(head, "host");
  if (values.size() != 1 || !base::is_valid_utf8(values[0])) return false;
  // "localhost:8080" passes for port 8080, but "localhost" alone is rejected because it has no
  // colon.
  const std::string_view value = base::trim_unicode_space(values[0]);
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto given_port = base::parse_port(value.substr(colon + 1));
  if (!given_port || *given_port != port) return false;
  const std::string_view host = value.substr(0, colon);
  // Unlike the Origin rule, "[::1]" and private addresses other than the socket's own are not
  // accepted here.
  if (host == "127.0.0.1" || base::ascii_iequals(host, "localhost")) return true;
  return local_ipv4_text && host == *local_ipv4_text;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The piece must be longer than the key and have '=' right after it. For key "a", "a=" gives
    // an empty value, "ab=1" does not match, and a bare "a" is skipped. Values are not
    // percent-decoded.
    if (piece.size() > key.size() && piece.substr(0, key.size()) == key && piece[key.size()] == '=')
      return piece.substr(key.size() + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace qm::http
