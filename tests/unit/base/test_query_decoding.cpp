#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/text_rules.hpp"

namespace qm {
namespace {

TEST(QueryDecoding, EveryEscapeAndPlusOrNothing) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"Caucasus", "Caucasus"},
      {"Persian+Gulf", "Persian Gulf"},
      {"a%20b%2Bc%2bd", "a b+c+d"},  // an escaped "+" is a plus
      {"%41%7e%7E", "A~~"},
      {"%2541", "%41"},             // a decoded "%" is not read again
      {"%00", std::string(1, '\0')},
      {"%FF", "\xFF"},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"ok%", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::decode_query_value(c.raw), c.decoded) << c.raw;
}

TEST(QueryDecoding, OnlyTheNamedBytesEscapesTheRestStays) {
  struct Case {
    std::string_view raw;
    std::string_view bytes;
    std::string_view decoded;
  };
  const Case cases[] = {
      {"1%2C2%3b3%7c4", ",;|", "1,2;3|4"},
      {"1%2E5%2c2", ",", "1%2E5,2"},       // "." is not named: its escape stays for the parser to refuse
      {"a+b%20", ",", "a+b%20"},           // "+" and a space's escape stay
      {"%%2C", ",", "%,"},                 // a lone "%" stays, the escape after it is read
      {"%2", ",", "%2"},
      {"%252C", ",", "%252C"},             // "%25" is not named, so no "%2C" appears
      {"%2%2CC", ",", "%2,C"},
      {"", ":,", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::decode_escapes(c.raw, c.bytes), c.decoded) << c.raw;
}

// The named escapes decode exactly as replacing each of their spellings in turn did (the
// parsers' answers to every malformed value stay as they were).
TEST(QueryDecoding, NamedEscapesAsReplacingEachSpelling) {
  const auto replace_each = [](std::string text, std::string_view bytes) {
    for (const char byte : bytes) {
      for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
        const std::string from = {'%', digits[static_cast<unsigned char>(byte) / 16], digits[static_cast<unsigned char>(byte) % 16]};
        std::string out;
        for (std::size_t at = 0;;) {
          const std::size_t hit = text.find(from, at);
          out.append(text, at, hit == std::string::npos ? std::string::npos : hit - at);
          if (hit == std::string::npos) break;
          out.push_back(byte);
          at = hit + from.size();
        }
        text = std::move(out);
      }
    }
    return text;
  };
  std::mt19937 random(45);
  constexpr std::string_view kAlphabet = "%%%2237abcABC,;|:+x";
  for (const std::string_view bytes : {std::string_view(",;|"), std::string_view(":,"), std::string_view(",;")}) {
    for (int round = 0; round < 20000; ++round) {
      std::string raw(random() % 12, ' ');
      for (char& c : raw) c = kAlphabet[random() % kAlphabet.size()];
      ASSERT_EQ(base::decode_escapes(raw, bytes), replace_each(raw, bytes)) << raw << " " << bytes;
    }
  }
}

}  // namespace
}  // namespace qm
