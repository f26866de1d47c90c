// A second process for the sign-in end-to-end tests.
//   oauth-peer forward <url>      posts the URL to the running instance's relay, as a process
//                                 launched with a callback URL does; exit status 0 when accepted
//   oauth-peer hold <port>...     holds listening sockets on the ports until standard input ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/signin/signin.h"
#include "unit/oauth_test_host.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "forward") == 0) {
    return core::signin::forward_callback_url(argv[2]) ? 0 : 1;
  }
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
    for (int i = 2; i < argc; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(argv[i])));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        std::perror("hold");
        return 2;
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  std::fprintf(stderr, "usage: oauth-peer forward <url> | hold <port>...\n");
  return 2;
}
