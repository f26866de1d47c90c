#include "core/single_instance.h"

#include <system_error>

#include "platform/loopback_socket.h"

namespace core::single_instance {
namespace {

namespace sock = platform::loopback_socket;

// The held socket; set once by a successful acquire() and kept until the process ends.
sock::Socket _lock_socket = sock::kNoSocket;

}  // namespace

bool acquire_port(int port) {
  // Not inherited: processes started later (installer, relaunch script) never hold the port.
  int error = 0;
  const sock::Socket s = sock::open_stream(error);
  if (s == sock::kNoSocket) throw std::system_error(error, std::generic_category(), "socket");
  // No address reuse. On Windows the bind is exclusive, so that a second instance cannot bind the
  // port beside this one even when it asks for reuse.
  if (sock::bind_listening(s, port, /*reuse_address=*/false, /*backlog=*/1) != 0) {
    sock::close(s);
    return false;
  }
  if (_lock_socket == sock::kNoSocket) _lock_socket = s;
  return true;
}

bool acquire() { return acquire_port(LOCK_PORT); }

}  // namespace core::single_instance
