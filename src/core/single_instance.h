#pragma once

namespace core::single_instance {

inline constexpr int LOCK_PORT = 47311;

// Binds 127.0.0.1:47311 and listens (backlog 1) on a socket that child processes do not
// inherit. True when this process now holds the lock; false when the port is taken. Throws
// std::system_error only when the socket cannot be created.
bool acquire();

// Same rule on another port (tests).
bool acquire_port(int port);

}  // namespace core::single_instance
