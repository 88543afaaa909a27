/*
 * Builds a Unix socket address from the name in the environment, sends the state there as one
 * datagram and reports whether all of it went out.
 */
#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vorlane {

bool notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(name);
  // An abstract name has no terminating NUL: its length is what the address length says.
  const bool abstract = name[0] == '@';
  // A name must be shorter than sun_path, which leaves room for a path's NUL.
  if ((name[0] != '/' && !abstract) || len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, name, len);
  if (abstract) addr.sun_path[0] = '\0';
  // The length includes the NUL for a path only; in an abstract name that extra zero byte would be
  // part of the name and address another socket.
  const auto addrLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), addrLen);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace vorlane
