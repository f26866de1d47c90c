#include "core/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace core::single_instance {
namespace {

// The held socket; set once by a successful acquire() and kept until the process ends.
int _lock_socket = -1;

}  // namespace

bool acquire_port(int port) {
  // SOCK_CLOEXEC: processes started later (installer, relaunch script) never hold the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return false;
  }
  if (_lock_socket < 0) _lock_socket = fd;
  return true;
}

bool acquire() { return acquire_port(LOCK_PORT); }

}  // namespace core::single_instance
