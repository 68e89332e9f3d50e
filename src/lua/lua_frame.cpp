#include "lua/lua_frame.hpp"

#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/fault.hpp"
#include "base/utf8.hpp"
#include "platform/handback.hpp"

namespace qm::lua {

namespace {

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// An answer as the frame pushes it: plain data that nothing has to destroy, its texts in the
// frame's own stack storage.
struct LaidOut {
  int count = 0;
  Answer::Kind kinds[Answer::kMostValues];
  bool booleans[Answer::kMostValues];
  lua_Number numbers[Answer::kMostValues];
  const char* texts[Answer::kMostValues];
  std::size_t sizes[Answer::kMostValues];
};
static_assert(std::is_trivially_destructible_v<LaidOut> && std::is_trivially_destructible_v<PanicText>);

std::size_t text_bytes(const Answer& answer) noexcept {
  std::size_t bytes = 0;
  for (int i = 0; i < answer.count(); ++i)
    if (answer.kind(i) == Answer::Kind::text) bytes += answer.text_at(i).size();
  return bytes;
}

// Copies the answer's values into `out` and its texts into `storage` (text_bytes of it, at least).
void lay_out(const Answer& answer, char* storage, LaidOut& out) noexcept {
  out.count = answer.count();
  for (int i = 0; i < answer.count(); ++i) {
    out.kinds[i] = answer.kind(i);
    out.booleans[i] = answer.boolean_at(i);
    out.numbers[i] = static_cast<lua_Number>(answer.number_at(i));
    out.texts[i] = storage;
    out.sizes[i] = 0;
    if (answer.kind(i) == Answer::Kind::text) {
      const std::string_view text = answer.text_at(i);
      std::memcpy(storage, text.data(), text.size());
      out.sizes[i] = text.size();
      storage += text.size();
    }
  }
}

// The body's answer, or none when it faulted, with the fault's text copied to `panic` before the
// catch block ends. The frame's one try: nothing inside it calls Lua in a way that can raise, and
// it catches only the module's own faults, so whatever Lua throws is never taken here.
std::optional<Answer> answer_of(lua_State* L, Body body, PanicText& panic) {
  try {
    return body(L);
  } catch (const std::exception&) {
    panic.set(base::caught_message_view());
  }
  return std::nullopt;
}

// Every C++ scope of the call has closed: a push that raises leaves nothing behind.
int push_answer(lua_State* L, const LaidOut& answer) {
  for (int i = 0; i < answer.count; ++i) {
    switch (answer.kinds[i]) {
      case Answer::Kind::nil:
        lua_pushnil(L);
        break;
      case Answer::Kind::boolean:
        lua_pushboolean(L, answer.booleans[i] ? 1 : 0);
        break;
      case Answer::Kind::number:
        lua_pushnumber(L, answer.numbers[i]);
        break;
      case Answer::Kind::text:
        lua_pushlstring(L, answer.texts[i], answer.sizes[i]);
        break;
    }
  }
  return answer.count;
}

int push_panic(lua_State* L, const PanicText& panic) {
  lua_settop(L, 0);
  lua_pushnil(L);
  lua_pushlstring(L, panic.bytes, panic.size);
  return 2;
}

}  // namespace

Answer::Value& Answer::add(Kind kind) {
  base::check(count_ < kMostValues, "an answer with too many values");
  Value& value = values_[static_cast<std::size_t>(count_++)];
  value.kind = kind;
  return value;
}

Answer& Answer::nil() {
  add(Kind::nil);
  return *this;
}

Answer& Answer::boolean(bool value) {
  add(Kind::boolean).boolean = value;
  return *this;
}

Answer& Answer::number(double value) {
  add(Kind::number).number = value;
  return *this;
}

Answer& Answer::number_or_nil(std::optional<double> value) {
  return value ? number(*value) : nil();
}

Answer& Answer::text(std::string owned) {
  base::check(owned.size() <= kLongestPushedText, "a text too long to hand to Lua");
  Value& value = add(Kind::text);
  value.owned = true;
  value.owned_text = std::move(owned);
  return *this;
}

Answer& Answer::text(std::string_view constant) {
  base::check(constant.size() <= kLongestPushedText, "a text too long to hand to Lua");
  Value& value = add(Kind::text);
  value.owned = false;
  value.constant = constant;
  return *this;
}

Answer Answer::text_or_busy(platform::Tried<std::string> text) {
  Answer answer;
  if (!text) {
    answer.nil().text(std::string_view("busy"));
  } else {
    answer.text(std::move(*text));
  }
  return answer;
}

std::string_view Answer::text_at(int i) const noexcept {
  const Value& value = values_[static_cast<std::size_t>(i)];
  return value.owned ? std::string_view(value.owned_text) : value.constant;
}

std::optional<double> number_arg(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TNUMBER) return std::nullopt;
  return static_cast<double>(lua_tonumber(L, index));
}

std::optional<bool> boolean_arg(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TBOOLEAN) return std::nullopt;
  return lua_toboolean(L, index) != 0;
}

bool is_absent(lua_State* L, int index) {
  const int type = lua_type(L, index);
  return type == LUA_TNONE || type == LUA_TNIL;
}

// A string argument is read in place: no conversion, so nothing allocates or raises.
std::optional<std::string> lua_string_arg(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
  std::size_t length = 0;
  const char* data = lua_tolstring(L, index, &length);
  if (data == nullptr) return std::nullopt;
  if (length > 256) length = 256;
  return base::utf8_replace_invalid(std::string_view(data, length));
}

void PanicText::set(std::string_view message) noexcept {
  constexpr std::string_view kPrefix = "panic: ";
  std::memcpy(bytes, kPrefix.data(), kPrefix.size());
  const std::size_t kept = cut_at_character(message, kCapacity - kPrefix.size());
  std::memcpy(bytes + kPrefix.size(), message.data(), kept);
  size = kPrefix.size() + kept;
}

// The answer is laid out inside a scope of its own, its texts copied to this call's stack; the
// scope closes, freeing the answer's memory, before the first push. The texts stay where they are
// until this call returns: a finalizer that a push's collection step runs may call the module,
// whose frame lies further down the stack.
int run_in_frame(lua_State* L, Body body) {
  platform::free_returns();
  PanicText panic;
  LaidOut laid;
  bool answered = false;
  {
    std::optional<Answer> answer = answer_of(L, body, panic);
    if (answer) {
      char* storage = static_cast<char*>(__builtin_alloca(text_bytes(*answer) + 1));
      lay_out(*answer, storage, laid);
      answered = true;
    }
  }
  if (!answered) return push_panic(L, panic);
  return push_answer(L, laid);
}

}  // namespace qm::lua
