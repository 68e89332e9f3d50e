// The mesh stream's frames, byte by byte, against layouts written out here by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "base/hashing.hpp"
#include "geo/earth.hpp"
#include "streams/stream_session.hpp"
#include "streams/wire.hpp"

namespace qm {
namespace {

// Little-endian bytes, written out field by field.
struct Bytes {
  // Accumulated output; each writer appends to it and returns *this so that calls chain.
  std::string b;
  Bytes& u8(unsigned v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // Low byte first: u16(0x1234) appends 0x34 then 0x12.
  Bytes& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  // Two little-endian halves, low half first, make a little-endian 32-bit value.
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& f32(float f) {
    std::uint32_t v;
    // memcpy copies the float's bit pattern: 12.5f is 0x41480000, which is appended as 00 00 48
    // 41.
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  Bytes& f64(double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    // The low 32 bits go first, so the eight bytes come out little-endian.
    return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
  }
  Bytes& text(std::string_view t) {
    b.append(t);
    return *this;
  }
};

// Each byte becomes two lowercase digits, high nibble first. Comparing hex strings makes a
// mismatch print as readable digits rather than raw bytes.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes of 0x80 and above from going negative, so c >> 4 stays
  // within 0 to 15.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A blocks conversion with one fit for block (0, 0): latitude and longitude linear in the block's
// local coordinates u = x / 8000 and v = z / 8000.
struct OneBlock {
  geo::BlockFitMap fits;
  // lat_per_v fills the third latitude coefficient and lon_per_u the second longitude coefficient;
  // all others are 0. With OneBlock(60, 1), x = 7992 gives longitude 7992 / 8000 degrees, and z =
  // 4000 gives latitude 30 degrees.
  OneBlock(double lat_per_v, double lon_per_u) {
    geo::BlockFit f;
    f.key = {0, 0};
    f.lat = {0, 0, lat_per_v, 0, 0, 0};
    f.lon = {0, lon_per_u, 0, 0, 0, 0};
    fits.emplace(f.key, f);
  }
  // The conversion is given the address of fits, not a copy.
  geo::MapConversion conversion() const { return geo::MapConversion::of_blocks(&fits); }
};

// A frame is a 4-byte little-endian payload length, a 4-byte kind, then the payload, appended
// after whatever the buffer already holds. The 18-character end record gives length 0x12 and kind
// 6; the empty points payload gives length 0, kind 5 and no payload bytes.
TEST(StreamWire, FrameIsLengthKindPayload) {
  std::string buffer = "HEAD";
  write_frame(buffer, streams::FrameKind::end, "{\"end\":\"replaced\"}");
  write_frame(buffer, streams::FrameKind::points, "");
  EXPECT_EQ(hex(buffer), hex(std::string("HEAD") + std::string("\x12\0\0\0\x06\0\0\0", 8) + "{\"end\":\"replaced\"}" +
                             std::string("\0\0\0\0\x05\0\0\0", 8)));
}

TEST(StreamWire, JsonRecords) {
  // Quotes in the theatre are escaped, and the refused list is written as a JSON array.
  EXPECT_EQ(streams::head_record("Caucasus", "none", 0, {}),
            "{\"api\":1,\"exporter\":\"1.1.0\",\"epoch\":\"" + base::epoch_hex() +
                "\",\"theatre\":\"Caucasus\",\"projection\":\"none\",\"squares\":0,\"refused\":[]}");
  EXPECT_EQ(streams::head_record("Per\"sian Gulf", "tm", 12, {0, 3}),
            "{\"api\":1,\"exporter\":\"1.1.0\",\"epoch\":\"" + base::epoch_hex() +
                "\",\"theatre\":\"Per\\\"sian Gulf\",\"projection\":\"tm\",\"squares\":12,\"refused\":[0,3]}");
  EXPECT_EQ(streams::state_record("paused: menu", 1, 4, 2, 3, 9),
            "{\"state\":\"paused: menu\",\"squares\":{\"done\":1,\"total\":4},\"failed\":2,\"owed\":3,\"beat\":9}");
  EXPECT_EQ(streams::end_complete_record(0), "{\"end\":\"complete\",\"failed\":0}");
  EXPECT_EQ(streams::end_complete_record(17), "{\"end\":\"complete\",\"failed\":17}");
  // The reason gains the "the exporter can't mesh: " prefix, and the inner quotes are escaped.
  EXPECT_EQ(streams::end_error_record("the sampler thread \"ended\""),
            "{\"end\":\"error\",\"reason\":\"the exporter can't mesh: the sampler thread \\\"ended\\\"\"}");
  EXPECT_EQ(streams::end_stopped_record(), "{\"end\":\"error\",\"reason\":\"the exporter stopped\"}");
  EXPECT_EQ(streams::end_stopped_record().size(), 47u);
  EXPECT_EQ(streams::end_theatre_record("Syria\n"), "{\"end\":\"theatre\",\"theatre\":\"Syria\\n\"}");
  EXPECT_EQ(end_named_record(streams::EndReason::replaced), "{\"end\":\"replaced\"}");
  EXPECT_EQ(end_named_record(streams::EndReason::server), "{\"end\":\"server\"}");
}

TEST(StreamWire, DropListsMissingRunsInsideTheHaveRanges) {
  struct Case {
    geo::HaveRanges have;
    std::set<std::uint32_t> held;
    std::optional<std::string> expected;
  };
  // Numbers inside the have ranges that are missing from held are listed, with consecutive runs
  // written a-b. For {5, 9} with 6 and 7 held, 5, 8 and 9 are missing, which gives "5,8-9". Held
  // values outside the ranges, such as 50, are ignored. A range past 2^32 - 1 is still listed in
  // full. Nothing missing gives nullopt.
  const std::vector<Case> cases = {
      {{{5, 9}}, {6, 7}, "{\"drop\":\"5,8-9\"}"},
      {{}, {1, 2}, std::nullopt},
      {{{5, 9}}, {5, 6, 7, 8, 9}, std::nullopt},
      {{{1, 1}, {3, 6}, {10, 12}}, {1, 4, 11, 50}, "{\"drop\":\"3,5-6,10,12\"}"},
      {{{0, 3}}, {}, "{\"drop\":\"0-3\"}"},
      {{{4294967294ull, 4294967296ull}}, {4294967295u}, "{\"drop\":\"4294967294,4294967296\"}"},
      {{{7, 7}}, {7}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(streams::drop_record(c.have, c.held), c.expected);
}

TEST(StreamWire, OneVertexPieceIsSixtyBytesWithTwoBytePadding) {
  // Every vertex at latitude 0, longitude 0: every delta is 0. (tan(pi/4) is a hair below 1, so
  // the equator's northing is a hair below 0.)
  const OneBlock block(0.0, 0.0);
  volatile double quarter_turn = std::numbers::pi / 4;  // computed at run time, as the writer does
  const double y0 = geo::kEarthEquatorialRadius * std::log(std::tan(quarter_turn));
  // 57.29577951308232 is 180 / pi, which converts the inverse Mercator result from radians to
  // degrees.
  const double lat0 = (2 * std::atan(std::exp(y0 / geo::kEarthEquatorialRadius)) - std::numbers::pi / 2) * 57.29577951308232;
  streams::PieceCopy piece;
  piece.id = 0x1'0000'0007ull;  // only the low 32 bits travel
  piece.vertices = {{100.0, 200.0, 12.5}};
  piece.triangles = {{0, 0, 0}};
  const platform::Result<std::string, std::string_view> payload = streams::piece_payload(piece, block.conversion());
  ASSERT_TRUE(payload);
  // The 40-byte header is the centre's x (0, so eight zero bytes), its y and its latitude as f64.
  // These are followed by four u32 fields: the id, the vertex count, the triangle count and the
  // index width, which sits at byte 36.
  const std::string expected = std::string(8, '\0') + Bytes().f64(y0).f64(lat0).b +
                               std::string("\x07\0\0\0" "\x01\0\0\0" "\x01\0\0\0" "\x02\0\0\0", 16) +
                               std::string("\0\0\0\0" "\0\0\0\0" "\0\0\x48\x41", 12) +  // 0, 0, 12.5f
                               std::string(6, '\0') + std::string(2, '\0');
  EXPECT_EQ(hex(*payload), hex(expected));
  EXPECT_EQ(payload->size(), 60u);
}

// The centre is the middle of the vertices' Mercator box. Here x spans 0 to x1 and y spans 0 to
// y2, so the centre is (x1 / 2, y2 / 2). Each vertex is written as float offsets from the centre,
// plus its third value as a float, unchanged.
TEST(StreamWire, PieceConvertsToWebMercatorAboutTheBoxCentre) {
  // Longitude 1 degree per block width along x; latitude 60 degrees per block width along z.
  const OneBlock block(60.0, 1.0);
  streams::PieceCopy piece;
  piece.id = 42;
  piece.vertices = {{0.0, 0.0, 1.0}, {7992.0, 0.0, -2.0}, {0.0, 7999.0, 3.0}};
  piece.triangles = {{2, 1, 0}};
  // Read through a volatile so that the expected values come from the run-time maths library, like
  // the writer's, and not from the compiler's constant folding (which can differ in the last bit).
  volatile double radius = 6378137.0;
  const double R = radius;
  const double deg = std::numbers::pi / 180.0;
  const double x1 = R * ((7992.0 / 8000.0) * deg);
  const double lat2 = 60.0 * (7999.0 / 8000.0);
  const double y2 = R * std::log(std::tan(std::numbers::pi / 4 + lat2 * deg / 2));
  const double x0 = x1 / 2, y0 = y2 / 2;
  const double lat0 = (2 * std::atan(std::exp(y0 / R)) - std::numbers::pi / 2) * 57.29577951308232;
  Bytes e;
  e.f64(x0).f64(y0).f64(lat0).u32(42).u32(3).u32(1).u32(2);
  e.f32(static_cast<float>(0.0 - x0)).f32(static_cast<float>(0.0 - y0)).f32(1.0f);
  e.f32(static_cast<float>(x1 - x0)).f32(static_cast<float>(0.0 - y0)).f32(-2.0f);
  e.f32(static_cast<float>(0.0 - x0)).f32(static_cast<float>(y2 - y0)).f32(3.0f);
  // Indices appear in the triangle's own order, 2, 1, 0.
  e.u16(2).u16(1).u16(0).u16(0);  // six index bytes, two of padding
  const platform::Result<std::string, std::string_view> payload = streams::piece_payload(piece, block.conversion());
  ASSERT_TRUE(payload);
  EXPECT_EQ(hex(*payload), hex(e.b));
}

TEST(StreamWire, IndexWidthFollowsTheVertexCount) {
  const OneBlock block(0.0, 0.0);
  // The largest index, 65535, still fits in 16 bits at 65536 vertices, yet the width switches to 4
  // bytes: the width depends on the vertex count, not the largest index.
  for (const std::size_t count : {std::size_t{65535}, std::size_t{65536}}) {
    streams::PieceCopy piece;
    piece.vertices.assign(count, {1.0, 1.0, 0.0});
    piece.triangles = {{count - 1, 1, 0}};
    const platform::Result<std::string, std::string_view> payload = streams::piece_payload(piece, block.conversion());
    ASSERT_TRUE(payload);
    const unsigned width = count == 65535 ? 2 : 4;
    EXPECT_EQ(static_cast<unsigned char>((*payload)[36]), width);
    // Indices start after the 40-byte header and 12 bytes per vertex.
    const std::size_t at = 40 + 12 * count;
    Bytes e;
    if (width == 2) {
      e.u16(static_cast<unsigned>(count - 1)).u16(1).u16(0).u16(0);
    } else {
      // Three 4-byte indices fill 12 bytes, so no padding follows.
      e.u32(static_cast<std::uint32_t>(count - 1)).u32(1).u32(0);
    }
    EXPECT_EQ(hex(payload->substr(at)), hex(e.b)) << count;
    // The estimate a stream counts its pending pieces by is the largest payload the writer gives.
    EXPECT_LE(payload->size(), streams::piece_estimate(count, 1)) << count;
    // Only the 4-byte width reaches the estimate exactly. The 2-byte layout is smaller even after
    // its padding.
    if (width == 4) {
      EXPECT_EQ(payload->size(), streams::piece_estimate(count, 1)) << count;
    }
  }
}

TEST(StreamWire, PieceWithAnUnconvertibleVertexGivesNothing) {
  const OneBlock block(0.0, 0.0);
  streams::PieceCopy piece;
  piece.vertices = {{1.0, 1.0, 0.0}, {8001.0, 1.0, 0.0}};  // the second lies in block (1, 0): no fit
  EXPECT_EQ(streams::piece_payload(piece, block.conversion()).error(), "a vertex has no conversion");
  // A piece with no vertices still succeeds. It has a zero centre and latitude, id 0, no vertices
  // or triangles, and width 2, which makes 40 bytes with nothing after the header.
  streams::PieceCopy empty;
  const platform::Result<std::string, std::string_view> payload = streams::piece_payload(empty, block.conversion());
  ASSERT_TRUE(payload);
  EXPECT_EQ(hex(*payload), hex(std::string(24, '\0') + std::string("\0\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0", 16)));
}

TEST(StreamWire, PointsAreRelativeToTheFirstConvertedPoint) {
  const OneBlock block(60.0, 1.0);
  // The first point has no fit and is left out; three remain.
  const std::vector<std::array<std::int32_t, 2>> points = {{-5, 0}, {800, 0}, {0, 0}, {800, 4000}};
  const std::string payload = streams::points_payload(points, block.conversion());
  ASSERT_EQ(payload.size(), 44u);
  const double R = 6378137.0;
  const double deg = std::numbers::pi / 180.0;
  const double x1 = R * (0.1 * deg);
  // tan(pi / 4) gives the equator's northing, the origin's y.
  const double y0 = R * std::log(std::tan(std::numbers::pi / 4));
  const double y3 = R * std::log(std::tan(std::numbers::pi / 4 + 30.0 * deg / 2));
  Bytes e;
  e.f64(x1).f64(y0).u32(3);
  e.f32(0.0f).f32(0.0f);
  e.f32(static_cast<float>(0.0 - x1)).f32(0.0f);
  e.f32(static_cast<float>(x1 - x1)).f32(static_cast<float>(y3 - y0));
  EXPECT_EQ(hex(payload), hex(e.b));
  // With no point converted, the origin stays 0, 0 and the count stays 0, which gives 20 zero
  // bytes.
  EXPECT_EQ(hex(streams::points_payload({{-1, -1}}, block.conversion())), hex(std::string(20, '\0')));
}

}  // namespace
}  // namespace qm
