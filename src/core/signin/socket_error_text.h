#pragma once
// The text of an error of the loopback socket layer, as log lines and answers show it.
#include <cerrno>
#include <cstring>
#include <string>

namespace core::signin {

// `error` is an errno value (Winsock errors arrive as their POSIX counterparts). The Windows C
// library has no text for the network ones and would say "Unknown error": those get the POSIX
// wording there.
inline std::string socket_error_text(int error) {
#ifdef _WIN32
  switch (error) {
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNRESET: return "Connection reset by peer";
    case ENETDOWN: return "Network is down";
    case ENOBUFS: return "No buffer space available";
    case ENOTSOCK: return "Socket operation on non-socket";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: break;
  }
#endif
  return std::strerror(error);
}

}  // namespace core::signin
