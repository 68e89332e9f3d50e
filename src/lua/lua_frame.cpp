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

static_assert(std::is_trivially_copyable_v<Answer::LaidOut> && std::is_trivially_destructible_v<PanicText>);

// Every C++ scope of the call has closed: a push that raises leaves nothing behind.
int push_answer(lua_State* L, const Answer::LaidOut& answer) {
  for (int i = 0; i < answer.count; ++i) {
    const Answer::Value& value = answer.values[static_cast<std::size_t>(i)];
    switch (value.kind) {
      case Answer::Kind::nil:
        lua_pushnil(L);
        break;
      case Answer::Kind::boolean:
        lua_pushboolean(L, value.boolean ? 1 : 0);
        break;
      case Answer::Kind::number:
        lua_pushnumber(L, value.number);
        break;
      case Answer::Kind::text:
      case Answer::Kind::owned_text:  // laid out: never left owned
        lua_pushlstring(L, value.text, value.size);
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

Answer& Answer::text(std::string&& owned) {
  base::check(owned.size() <= kLongestPushedText, "a text too long to hand to Lua");
  Value& value = add(Kind::owned_text);
  value.offset = owned_.size();
  value.size = owned.size();
  if (owned_.empty()) {
    owned_ = std::move(owned);
  } else {
    owned_ += owned;
  }
  return *this;
}

Answer& Answer::text(std::string_view constant) {
  base::check(constant.size() <= kLongestPushedText, "a text too long to hand to Lua");
  Value& value = add(Kind::text);
  value.text = constant.data();
  value.size = constant.size();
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

// Each value is copied field by field, only the fields its kind uses, each as wide as the body wrote
// it: a wider copy would read across several of the body's small stores, which the processor cannot
// forward, and wait for them (several nanoseconds a call).
[[gnu::always_inline]] inline void Answer::lay_out(char* storage, LaidOut& out) const noexcept {
  if (!owned_.empty()) std::memcpy(storage, owned_.data(), owned_.size());
  out.count = count_;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count_); ++i) {
    const Value& in = values_[i];
    Value& value = out.values[i];
    value.kind = in.kind;
    switch (in.kind) {
      case Kind::nil:
        break;
      case Kind::boolean:
        value.boolean = in.boolean;
        break;
      case Kind::number:
        value.number = in.number;
        break;
      case Kind::text:
        value.text = in.text;
        value.size = in.size;
        break;
      case Kind::owned_text:
        value.kind = Kind::text;
        value.text = storage + in.offset;
        value.size = in.size;
        break;
    }
  }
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

// The frame's one try: the body runs, and its answer is laid out, its owned texts copied to this
// call's stack, inside it; the answer is destroyed, freeing its memory, as the try block closes,
// before the first push. Nothing inside the try calls Lua in a way that can raise, and it catches
// only the module's own faults, so whatever Lua throws is never taken here; a fault's text is
// copied to `panic` before its catch block ends. The texts stay where they are until this call
// returns: a finalizer that a push's collection step runs may call the module, whose frame lies
// further down the stack.
int run_in_frame(lua_State* L, Body body) {
  platform::free_returns();
  PanicText panic;
  Answer::LaidOut laid;
  bool answered = false;
  try {
    const Answer answer = body(L);
    char* storage = static_cast<char*>(__builtin_alloca(answer.owned_bytes()));
    answer.lay_out(storage, laid);
    answered = true;
  } catch (const std::exception&) {
    panic.set(base::caught_message_view());
  }
  if (!answered) return push_panic(L, panic);
  return push_answer(L, laid);
}

}  // namespace qm::lua
