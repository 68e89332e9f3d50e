#pragma once
// The Lua boundary: the call frame every table function runs in, the answer a function body hands
// back, and argument readers.
//
// One rule holds the boundary: no Lua API call that can raise runs while a C++ scope of the module
// is open. A body reads its arguments (reads never raise), does its C++ work inside the frame's
// `try`, and hands back an `Answer` of plain values. The frame copies the answer into storage that
// nothing has to destroy, closes every C++ scope, and only then pushes it. A push can raise (a
// finalizer that fails in the collection step the push runs, or memory), and that error is Lua's:
// it goes on to Lua's caller untouched, whatever the Lua build makes of it (a longjmp under PUC
// Lua, a foreign exception under LuaJIT, a C++ throw under a Lua compiled as C++). So while a push
// runs no C++ object is alive on the call's frames (a longjmp would leak it) and no catch block is
// active or waiting (one would take Lua's throw for the module's fault, and libstdc++ terminates
// the process when a catch block meets LuaJIT's exception while the host handles another). The
// frame catches only the module's own faults: `std::exception` and below, which `base::Fault` is.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lua/lua_api.hpp"
#include "platform/result.hpp"

namespace qm::lua {

// The longest text an answer hands to Lua: the frame copies it to the host thread's stack.
inline constexpr std::size_t kLongestPushedText = 64 * 1024;

// What a call gives Lua: up to four plain values, pushed in order by the frame.
class Answer {
 public:
  static constexpr int kMostValues = 4;
  enum class Kind : unsigned char { nil, boolean, number, text };

  // A value for each call below; more than kMostValues, or a text longer than
  // kLongestPushedText, is a fault.
  Answer& nil();
  Answer& boolean(bool value);
  Answer& number(double value);
  Answer& number_or_nil(std::optional<double> value);
  Answer& text(std::string owned);
  Answer& text(std::string_view constant);  // lives as long as the program

  // The text, or nil and "busy" when a lock it needed was held.
  static Answer text_or_busy(platform::Tried<std::string> text);

  int count() const noexcept { return count_; }
  Kind kind(int i) const noexcept { return values_[static_cast<std::size_t>(i)].kind; }
  bool boolean_at(int i) const noexcept { return values_[static_cast<std::size_t>(i)].boolean; }
  double number_at(int i) const noexcept { return values_[static_cast<std::size_t>(i)].number; }
  std::string_view text_at(int i) const noexcept;

 private:
  struct Value {
    Kind kind = Kind::nil;
    bool boolean = false;
    double number = 0;
    bool owned = false;
    std::string owned_text;
    std::string_view constant;
  };
  Value& add(Kind kind);

  std::array<Value, kMostValues> values_;
  int count_ = 0;
};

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

using Body = Answer (*)(lua_State*);

// Runs `body` inside the call frame and pushes its answer; a fault becomes nil and "panic: {}"
// with an otherwise empty stack. Every call first frees what the module's threads handed back to
// the host's side (one atomic load when there is nothing), so a host that never ends a frame
// holds no more than one call's worth.
int run_in_frame(lua_State* L, Body body);

// The Lua C function of a body.
template <Body F>
int lua_entry(lua_State* L) {
  return run_in_frame(L, F);
}

}  // namespace qm::lua
