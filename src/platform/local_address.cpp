// The steps of the local-address checks, the same on both systems (the socket calls they make are
// in posix/socket.cpp and win32/socket.cpp).
#include "platform/local_address.hpp"

#include "platform/socket_native.hpp"

namespace qm::platform {

using detail::last_os_error;
using detail::raw;

namespace {

// A UDP socket bound to `at`, or why not.
Result<Socket, NetError> bound_udp(const SocketAddressV4& at) {
  // A failed open is passed on as it is, with its NetError.
  Result<Socket, NetError> made = detail::open_socket(SOCK_DGRAM);
  if (!made) return made;
  const sockaddr_in native = detail::to_native(at);
  if (::bind(raw(*made), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0)
    return failure(last_os_error());
  return made;
}

}  // namespace

Result<void, NetError> can_bind_udp(Ipv4Address address) {
  // Port 0 lets the system pick any free port, so the bind can only fail on the address.
  const Result<Socket, NetError> bound = bound_udp(SocketAddressV4{address, 0});
  if (!bound) return failure(bound.error());
  return {};
}

RouteSource route_source(const SocketAddressV4& towards) {
  const Result<Socket, NetError> bound = bound_udp(SocketAddressV4{kIpv4Any, 0});
  if (!bound) return failure(NoRoute{NoRoute::Kind::no_socket, bound.error()});
  const sockaddr_in target = detail::to_native(towards);
  int rc;
  // A connect that a signal interrupts is tried again; any other failure is `no_route` with the
  // system's error.
  do {
    rc = ::connect(raw(*bound), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (rc != 0 && detail::last_error() == detail::kInterrupted);
  if (rc != 0) return failure(NoRoute{NoRoute::Kind::no_route, last_os_error()});
  const Result<detail::NativeAddress, NetError> local = detail::local_native(raw(*bound));
  if (!local) return failure(NoRoute{NoRoute::Kind::no_route, local.error()});
  // A family other than IPv4, or an address shorter than a sockaddr_in, gives a default NoRoute of
  // kind `no_route`.
  if (local->storage.ss_family != AF_INET ||
      local->length < static_cast<detail::AddressLength>(sizeof(sockaddr_in))) {
    return failure(NoRoute{});
  }
  // Only the address is kept; the port the system chose is dropped.
  return detail::from_native(local->storage).address;
}

}  // namespace qm::platform
