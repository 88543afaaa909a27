/*
 * Exercises the notifier against real datagram sockets bound in the test process. Each case points
 * NOTIFY_SOCKET at a name and checks the call's result, and for usable names also what the
 * listener received. The variable belongs to the whole process, so both tests unset it at the end.
 */
#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace vorlane {
namespace {

// A datagram socket bound to `name` (a leading '@' for an abstract name), as a service manager
// would listen; closed at the end of the test.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      // A path counts one byte more, for the NUL already present in the zeroed address.
      ++len;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Without a datagram, recv fails after five seconds and receive returns an empty string, so
    // the comparison fails instead of hanging.
    timeval wait{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Listener() { close(fd_); }
  std::string receive() {
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(NotifyServiceManager, SendsOneDatagramToAPathOrAnAbstractName) {
  const std::string path = ::testing::TempDir() + "notify-" + std::to_string(getpid());
  const std::string abstract = "@vorlane-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    Listener l(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(notifyServiceManager("READY=1")) << name;
    EXPECT_EQ(l.receive(), "READY=1") << name;
  }
  // Closing a bound socket leaves its path in the file system, while an abstract name goes with
  // the socket.
  unlink(path.c_str());
  unsetenv("NOTIFY_SOCKET");
}

TEST(NotifyServiceManager, DoesNothingWithoutAUsableSocket) {
  // In order: unset, empty, neither absolute nor abstract, a path with no socket, and a name
  // longer than sun_path.
  const char* names[] = {nullptr, "", "relative/path", "/nonexistent/dir/notify",
                         "@name-longer-than-a-socket-address-holds-"
                         "................................................................"
                         "................................................................"};
  for (const char* name : names) {
    if (name == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", name, 1);
    }
    EXPECT_FALSE(notifyServiceManager("READY=1")) << (name ? name : "(unset)");
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace vorlane
