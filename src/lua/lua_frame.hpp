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

#include "base/fault.hpp"
#include "lua/lua_api.hpp"
#include "platform/result.hpp"

namespace qm::lua {

// The longest text an answer hands to Lua: the frame copies it to the host thread's stack.
inline constexpr std::size_t kLongestPushedText = 64 * 1024;

class Answer;
using Body = Answer (*)(lua_State*);
int run_in_frame(lua_State* L, Body body);

// What a call gives Lua: up to four plain values, pushed in order by the frame. Building one costs
// no allocation unless it owns a text: the values are plain data, and the owned texts' bytes sit one
// after another in a single string.
class Answer {
 public:
  static constexpr int kMostValues = 4;

  Answer() noexcept {}  // the values stay unset until given: `count_` says how many are

  // A value for each call below; more than kMostValues, or a text longer than
  // kLongestPushedText, is a fault.
  Answer& nil() {
    add(Kind::nil);
    return *this;
  }
  Answer& boolean(bool value) {
    add(Kind::boolean).boolean = value;
    return *this;
  }
  Answer& number(double value) {
    add(Kind::number).number = static_cast<lua_Number>(value);
    return *this;
  }
  Answer& number_or_nil(std::optional<double> value) { return value ? number(*value) : nil(); }
  Answer& text(std::string&& owned);
  Answer& text(const std::string& copied) { return text(std::string(copied)); }
  Answer& text(std::string_view constant);  // lives as long as the program

  // The text, or nil and "busy" when a lock it needed was held.
  static Answer text_or_busy(platform::Tried<std::string> text);

  enum class Kind : unsigned char { nil, boolean, number, text, owned_text };

  // One value as the frame pushes it: plain data that nothing has to destroy. A text is `size`
  // bytes at `text`; an owned text is `size` bytes at `offset` in the answer's owned bytes until
  // the frame lays the answer out, and a text from then on.
  struct Value {
    Kind kind;
    bool boolean;
    lua_Number number;
    const char* text;
    std::size_t offset;
    std::size_t size;
  };

  // An answer laid out by the frame: its values, every text in the frame's own stack storage or in
  // the program's constants.
  struct LaidOut {
    int count;
    std::array<Value, kMostValues> values;
  };

 private:
  friend int run_in_frame(lua_State* L, Body body);

  Value& add(Kind kind) {
    base::check(count_ < kMostValues, "an answer with too many values");
    Value& value = values_[static_cast<std::size_t>(count_++)];
    value.kind = kind;
    return value;
  }
  std::size_t owned_bytes() const noexcept { return owned_.size(); }
  // Copies the owned texts' bytes to `storage` (owned_bytes() of it) and the values to `out`.
  void lay_out(char* storage, LaidOut& out) const noexcept;

  std::array<Value, kMostValues> values_;
  int count_ = 0;
  std::string owned_;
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
