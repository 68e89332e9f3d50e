/*
 * Checks the mesh query field by field in a fixed order and returns at the first failure with that
 * check's text, so the 400 body names only the first problem. The page is checked on its raw
 * bytes, the theatre is decoded and then held to printable ASCII, the probe is parsed by hand as
 * whole seconds, areas and have go to the geo parsers, and points takes only "0" or "1".
 */
#include "streams/mesh_request.hpp"

#include "base/text_rules.hpp"
#include "http/request_rules.hpp"

namespace qm::streams {

namespace {

constexpr std::string_view kMissingPage = "missing page";
constexpr std::string_view kBadPage = "page must be 1 to 64 letters, digits, - or _";
constexpr std::string_view kMissingTheatre = "missing theatre";
constexpr std::string_view kTheatreLength = "theatre must be 1 to 64 characters";
constexpr std::string_view kTheatreText = "theatre isn't printable text";
constexpr std::string_view kBadProbe = "probe must be 1 to 3600 seconds";
constexpr std::string_view kBadPoints = "points must be 0 or 1";

bool page_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Decoding comes before the byte check, so an escape that yields a control byte is refused even
// though the raw text was printable; both failures give the same text.
platform::Parsed<std::string> decode_theatre(std::string_view raw) {
  std::optional<std::string> decoded = base::decode_query_value(raw);
  if (!decoded) return platform::failure(kTheatreText);
  for (const char c : *decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return platform::failure(kTheatreText);
  }
  return std::move(*decoded);
}

platform::Parsed<MeshRequest> parse_mesh_request(std::string_view query, std::uint64_t epoch) {
  using http::query_value;
  MeshRequest request;

  const std::optional<std::string_view> page = http::query_value(query, "page");
  if (!page) return platform::failure(kMissingPage);
  if (page->empty() || page->size() > 64) return platform::failure(kBadPage);
  for (const char c : *page)
    if (!page_byte(c)) return platform::failure(kBadPage);
  request.page.assign(*page);

  const std::optional<std::string_view> theatre = query_value(query, "theatre");
  if (!theatre) return platform::failure(kMissingTheatre);
  // Emptiness is judged on the raw value, but the 64-character cap on the decoded text, so an
  // escape such as "%41" counts as one character.
  if (theatre->empty()) return platform::failure(kTheatreLength);
  platform::Parsed<std::string> decoded = decode_theatre(*theatre);
  if (!decoded) return platform::failure(decoded.error());
  if (decoded->size() > 64) return platform::failure(kTheatreLength);
  request.theatre = std::move(*decoded);

  if (const std::optional<std::string_view> probe = query_value(query, "probe")) {
    // Four digits at most keep the value below 10000, so the 32-bit sum can't overflow; leading
    // zeros pass, so "0060" gives 60 seconds, while "0" and "3601" fail the range check below.
    if (probe->empty() || probe->size() > 4) return platform::failure(kBadProbe);
    std::uint32_t seconds = 0;
    for (const char c : *probe) {
      if (c < '0' || c > '9') return platform::failure(kBadProbe);
      seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (seconds < 1 || seconds > 3600) return platform::failure(kBadProbe);
    request.probe = std::chrono::seconds(seconds);
  }

  // A missing areas or have field is handed to its parser as empty text, which decides whether
  // that is accepted.
  platform::Parsed<geo::AreaList> areas = geo::parse_areas(query_value(query, "areas").value_or(std::string_view()));
  if (!areas.ok()) return platform::failure(areas.error());
  request.areas = std::move(areas).value();

  platform::Parsed<geo::HaveRanges> have = geo::parse_have(query_value(query, "have").value_or(std::string_view()), epoch);
  if (!have.ok()) return platform::failure(have.error());
  request.have = std::move(have).value();

  if (const std::optional<std::string_view> points = query_value(query, "points")) {
    if (*points == "1") {
      request.points = true;
    } else if (*points != "0") {
      return platform::failure(kBadPoints);
    }
  }
  return request;
}

}  // namespace qm::streams
