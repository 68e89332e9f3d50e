// The platform-independent half of the socket layer: address parsing and formatting, and the
// operations whose steps are the same on both systems (the system calls they make are in
// posix/socket.cpp and win32/socket.cpp).
#include "platform/socket.hpp"

#include <charconv>

#include "platform/clock.hpp"
#include "platform/socket_native.hpp"
#include "platform/testing.hpp"

namespace qm::platform {

std::string Ipv4Address::to_string() const {
  std::string out;
  out.reserve(15);
  char digits[4];
  const auto parts = octets();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    // std::to_chars writes no terminator, so only the characters up to the returned end are
    // appended; four bytes hold any octet's one to three digits.
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(parts[i])).ptr;
    out.append(digits, end);
  }
  return out;
}

Parsed<Ipv4Address> parse_ipv4(std::string_view text) {
  constexpr std::string_view kNotIpv4 = "not a dotted-quad IPv4 address";
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return failure(kNotIpv4);
      ++pos;
    }
    const std::size_t begin = pos;
    unsigned octet = 0;
    // Reading stops after three digits, so a fourth digit is left unread: in "1.2.3.4567" the last
    // part reads 456, and the check on the following '.' or the final check at the end refuses the
    // stray '7'.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
      octet = octet * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - begin;
    // At most three digits are read, so the value is at most 999 and cannot overflow; 256 to 999
    // fail here.
    if (digits == 0 || octet > 255) return failure(kNotIpv4);
    // A lone "0" passes, but "01" or "010" is refused.
    if (digits > 1 && text[begin] == '0') return failure(kNotIpv4);
    value = (value << 8) | octet;
  }
  if (pos != text.size()) return failure(kNotIpv4);  // a fourth digit, a fifth part or anything trailing
  return Ipv4Address{value};
}

std::string SocketAddressV4::to_string() const {
  std::string out = address.to_string();
  out.push_back(':');
  // A port is at most 65535, five digits, so eight bytes are enough.
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(port)).ptr;
  out.append(digits, end);
  return out;
}

using detail::last_os_error;
using detail::raw;

bool NetError::address_in_use() const { return code == detail::kAddressInUse; }
// On POSIX a blocking socket reports its time-out as a would-block code, so both count as a
// time-out.
bool timed_out(const NetError& error) { return error.code == detail::kTimedOut || detail::would_block(error.code); }

Result<Socket, NetError> connect_tcp(const SocketAddressV4& to, Nanos timeout) {
  // The operating system would read a zero time-out as no limit, so it is refused before any
  // socket is made.
  if (timeout <= Nanos::zero()) return failure(detail::zero_timeout());
  Result<Socket, NetError> made = detail::open_socket(SOCK_STREAM);
  if (!made) return made;
  Socket socket = std::move(made).value();
  // A non-blocking socket makes connect return at once, so the wait below can be bounded. Every
  // early return drops `socket`, and its destructor closes it.
  if (!detail::set_blocking(raw(socket), false)) return failure(last_os_error());
  const sockaddr_in native = detail::to_native(to);
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
    const int code = detail::last_error();
    if (!detail::connect_pending(code)) return failure(detail::os_error(code));
    // A saturating add stops a huge time-out from wrapping to a deadline in the past.
    const Instant deadline = saturating_add(monotonic_now(), timeout);
    for (;;) {
      const Instant now = monotonic_now();
      if (now >= deadline) return failure(detail::os_error(detail::kTimedOut));
      // Only what is left until the deadline is passed, so repeated wake-ups never stretch the
      // total wait past `timeout`.
      const int ready = detail::wait_writable(raw(socket), deadline - now);
      if (ready < 0) return failure(last_os_error());
      if (ready == 0) continue;  // the deadline check above ends the wait
      break;
    }
    // A writable socket only shows that the connect has finished; SO_ERROR holds its outcome, 0 on
    // success.
    int so_error = 0;
    detail::AddressLength length = sizeof so_error;
    if (::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0)
      return failure(last_os_error());
    if (so_error != 0) return failure(detail::os_error(so_error));
  }
  // Blocking mode is restored because callers get a blocking socket, whether the connect finished
  // at once or after the wait.
  if (!detail::set_blocking(raw(socket), true)) return failure(last_os_error());
  return socket;
}

Result<Socket, NetError> listen_tcp(const SocketAddressV4& at) {
  Result<Socket, NetError> made = detail::open_socket(SOCK_STREAM);
  if (!made) return made;
  Socket socket = std::move(made).value();
  if (!detail::prepare_listener(raw(socket))) return failure(last_os_error());
  const sockaddr_in native = detail::to_native(at);
  // The listener is made non-blocking after listen, so an accept whose connection vanished after
  // the wake-up fails instead of blocking.
  if (::bind(raw(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0 ||
      ::listen(raw(socket), 128) != 0 || !detail::set_blocking(raw(socket), false))
    return failure(last_os_error());
  return socket;
}

Accepted accept_tcp(const Socket& listener, Nanos timeout) {
  Accepted out;
  if (timeout <= Nanos::zero()) {
    out.error = detail::zero_timeout();
    return out;
  }
  const int ready = detail::wait_readable(raw(listener), timeout);
  if (ready < 0) {
    out.error = last_os_error();
    return out;
  }
  // No connection within the time-out is a status, not an error, and `error` stays empty.
  if (ready == 0) {
    out.status = Accepted::Status::timed_out;
    return out;
  }
  sockaddr_storage peer{};
  const NativeSocket accepted = detail::accept_native(raw(listener), peer);
  if (accepted == kInvalidNativeSocket) {
    // Gone again between the wake-up and the accept: nothing to count.
    const int code = detail::last_error();
    // A connection lost between the wake-up and the accept is reported as a time-out, so the
    // caller simply waits again.
    if (detail::accept_gone(code)) {
      out.status = Accepted::Status::timed_out;
    } else {
      out.error = detail::os_error(code);
    }
    return out;
  }
  out.socket = Socket(accepted);
  out.status = Accepted::Status::accepted;
  out.peer = detail::peer_of(peer);
  return out;
}

Result<SocketAddressV4, NetError> local_address(const Socket& socket) {
  const Result<detail::NativeAddress, NetError> local = detail::local_native(raw(socket));
  if (!local) return failure(local.error());
  // The error of code 0 tells a non-IPv4 address apart from the system's own errors.
  if (local->storage.ss_family != AF_INET) return failure(NetError{0, "not an IPv4 address"});
  return detail::from_native(local->storage);
}

Result<void, NetError> set_nonblocking(const Socket& socket, bool nonblocking) {
  if (detail::set_blocking(raw(socket), !nonblocking)) return {};
  return failure(last_os_error());
}

Result<void, NetError> set_nodelay(const Socket& socket) {
  const int one = 1;  // a BOOL on Windows
  if (::setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0)
    return {};
  return failure(last_os_error());
}

namespace {
Result<void, NetError> set_timeout(const Socket& socket, int option, Nanos timeout) {
  // Rounding up keeps a time-out under a millisecond from reaching the system as 0, which it would
  // read as no limit; a result of 0 is refused instead.
  const std::uint64_t millis = millis_rounded_up(timeout);
  if (millis == 0) return failure(detail::zero_timeout());
  if (detail::set_timeout_native(raw(socket), option, millis)) return {};
  return failure(last_os_error());
}
}  // namespace

Result<void, NetError> set_receive_timeout(const Socket& socket, Nanos timeout) {
  return set_timeout(socket, SO_RCVTIMEO, timeout);
}

Result<void, NetError> set_send_timeout(const Socket& socket, Nanos timeout) {
  return set_timeout(socket, SO_SNDTIMEO, timeout);
}

}  // namespace qm::platform
