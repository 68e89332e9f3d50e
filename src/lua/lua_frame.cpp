#include "lua/lua_frame.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace qm::lua {

namespace {

// The longest kPrefix of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// The text is copied to this call's stack and its own memory freed before the push: a push that
// raises under PUC Lua skips every destructor, this string's included. A finalizer that the push's
// collection step runs may call the module, whose pushes copy their texts further down the stack,
// so the copy stays as it is until Lua has made its string. Never inlined: the copy is let go when
// this call returns, not when its caller does (a caller that pushes in a loop would pile them up).
[[gnu::noinline]] void push_string(lua_State* L, std::string text) {
  base::check(text.size() <= kLongestPushedText, "a text too long to hand to Lua");
  const std::size_t size = text.size();
  char* copy = static_cast<char*>(__builtin_alloca(size == 0 ? 1 : size));
  std::memcpy(copy, text.data(), size);
  std::string().swap(text);
  lua_pushlstring(L, copy, size);
}

void push_string(lua_State* L, std::string_view constant) {
  // A constant outlives the push: no copy is needed.
  lua_pushlstring(L, constant.data(), constant.size());
}

void push_number_or_nil(lua_State* L, std::optional<double> value) {
  if (value) {
    lua_pushnumber(L, *value);
  } else {
    lua_pushnil(L);
  }
}

int push_text_or_busy(lua_State* L, platform::Tried<std::string> text) {
  if (!text) {
    lua_pushnil(L);
    push_string(L, std::string_view("busy"));
    return 2;
  }
  push_string(L, std::move(*text));
  return 1;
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

int push_panic(lua_State* L, const PanicText& panic) {
  lua_settop(L, 0);
  lua_pushnil(L);
  lua_pushlstring(L, panic.bytes, panic.size);
  return 2;
}

}  // namespace qm::lua
