#pragma once
// The Lua boundary: the call frame every table function runs in, `push_string`, and argument
// readers. PUC Lua raises errors with longjmp, which skips C++ destructors, so a function body reads
// its arguments, computes its results, releases every lock and borrow, and only then pushes.
//
// A push can itself raise: a finalizer that fails in the collection step the push runs, or memory.
// That error is Lua's own and goes on to Lua's caller untouched: under PUC Lua a longjmp past every
// frame of the call, under LuaJIT a foreign C++ exception. So while a push runs, no C++ object that
// owns memory is alive on the call's frames (a longjmp would leak it), no catch block is active (a
// longjmp out of one leaks the exception), and nothing catches LuaJIT's exception for good. A text
// being pushed lives on the pushing function's own stack: nothing has to free it, however the push
// ends, and nothing is left behind when the thread's records are gone.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/fault.hpp"
#include "lua/lua_api.hpp"
#include "platform/handback.hpp"
#include "platform/result.hpp"

namespace qm::lua {

// Pushes a text as a Lua string with its byte length. An owned text is copied to the stack and
// freed before the push. A text longer than kLongestPushedText is a fault.
void push_string(lua_State* L, std::string text);
void push_string(lua_State* L, std::string_view constant);

// The longest text `push_string` hands to Lua: it is copied to the host thread's stack.
inline constexpr std::size_t kLongestPushedText = 64 * 1024;

// Pushes the number, or nil when there is none.
void push_number_or_nil(lua_State* L, std::optional<double> value);

// Pushes the text and gives 1, or, when a lock it needs was held, pushes nil and "busy" and gives 2.
int push_text_or_busy(lua_State* L, platform::Tried<std::string> text);

// Argument readers: only values of their own Lua type count; anything else is absent.
std::optional<double> number_arg(lua_State* L, int index);
std::optional<bool> boolean_arg(lua_State* L, int index);
bool is_absent(lua_State* L, int index);  // none or nil

// A text argument: its first 256 bytes, decoded as UTF-8 with replacement; absent when the
// argument is not a string.
std::optional<std::string> lua_string_arg(lua_State* L, int index);

// The answer of a call that faulted: "panic: " and the fault's text, kept in the call frame's own
// storage, which nothing has to destroy. A text too long for it is cut at a character boundary.
struct PanicText {
  static constexpr std::size_t kCapacity = 1024;
  std::size_t size = 0;
  char bytes[kCapacity];

  // Sets "panic: {message}".
  void set(std::string_view message) noexcept;
};

// Clears the stack and pushes nil and the panic's text; gives 2. Not noexcept: the push may raise.
int push_panic(lua_State* L, const PanicText& panic);

// Runs `body` inside the call frame: a fault (or any exception) becomes nil and "panic: {}" with an
// otherwise empty stack. Every call first frees what the module's threads handed back to the host's
// side (one atomic load when there is nothing), so a host that never ends a frame holds no more
// than one call's worth.
//
// A Lua error raised inside the body (only a failing push can raise one) is Lua's own: PUC Lua
// longjmps past this frame, and LuaJIT unwinds with a foreign exception that is passed on untouched
// (`std::current_exception` is empty for it); catching it would leave the Lua state inconsistent.
// The fault's text is copied out before its catch block ends, and pushed after.
template <int (*Body)(lua_State*)>
int lua_entry(lua_State* L) {
  platform::free_returns();
  PanicText panic;
  try {
    return Body(L);
  } catch (...) {
    if (!std::current_exception()) throw;
    panic.set(base::caught_message_view());
  }
  return push_panic(L, panic);
}

}  // namespace qm::lua
