#include "platform/loopback_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace {

namespace ll = platform::loopback_listener;
namespace sock = platform::loopback_socket;

// Whether a program started now would receive `s`.
bool inheritable(sock::Socket s) {
#ifdef _WIN32
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  const int flags = ::fcntl(s, F_GETFD);
  EXPECT_GE(flags, 0);
  return (flags & FD_CLOEXEC) == 0;
#endif
}

// A listener that answers every request with "ok" through the shared HTTP/1.0 stream, and notes
// the peer each connection came from.
class OkServer {
 public:
  int bind() { return listener_.bind(/*port=*/0, /*reuse_address=*/true, /*backlog=*/5); }
  int port() const { return listener_.port(); }
  void start() {
    listener_.start([this](ll::Socket conn) { serve(conn); });
  }
  void stop() { listener_.stop(); }
  std::string peer() {
    std::lock_guard lock(mutex_);
    return peer_;
  }

 private:
  void serve(ll::Socket conn) {
    {
      ll::Http10Stream stream(conn, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = stream.read(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string ip;
      int port = 0;
      stream.get_remote_ip_and_port(ip, port);
      {
        std::lock_guard lock(mutex_);
        peer_ = ip;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
      stream.write(answer.data(), answer.size());
    }
    ll::close_after_answer(conn, /*drain_limit=*/4096);
  }

  ll::Listener listener_;
  std::mutex mutex_;
  std::string peer_;
};

TEST(LoopbackListener, AnswersOverLoopbackUntilStopped) {
  OkServer server;
  ASSERT_EQ(server.bind(), 0);
  ASSERT_GT(server.port(), 0);
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  for (int round = 0; round < 2; ++round) {  // the loop goes on after a served connection
    const auto res = client.Get("/");
    ASSERT_TRUE(res) << "round " << round << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(res->get_header_value("Server"), ll::SERVER_HEADER);
  }
  EXPECT_EQ(server.peer(), "127.0.0.1");
  // The wake signal ends the idle accept loop; after the stop nothing answers on the port.
  server.stop();
  EXPECT_FALSE(client.Get("/"));
}

// A port held by a listener is not bound a second time, with or without address reuse, and the
// refusal reads as EADDRINUSE on every system; once the holder stops, the port is free again.
TEST(LoopbackListener, HeldPortIsRefusedUntilReleased) {
  for (const bool reuse : {false, true}) {
    ll::Listener holder;
    ASSERT_EQ(holder.bind(0, /*reuse_address=*/true, 5), 0);
    const int port = holder.port();
    ll::Listener second;
    EXPECT_EQ(second.bind(port, reuse, 5), EADDRINUSE) << "reuse " << reuse;
    holder.stop();
    ll::Listener third;
    EXPECT_EQ(third.bind(port, reuse, 5), 0) << "reuse " << reuse;
    EXPECT_EQ(third.port(), port);
  }
}

// Programs started later (the installer, the relaunch script) hold neither a listening socket
// nor an accepted connection.
TEST(LoopbackListener, SocketsAreNotInherited) {
  int error = 0;
  const sock::Socket opened = sock::open_stream(error);
  ASSERT_NE(opened, sock::kNoSocket) << error;
  EXPECT_FALSE(inheritable(opened));
  sock::close(opened);

  ll::Listener listener;
  ASSERT_EQ(listener.bind(0, /*reuse_address=*/true, 5), 0);
  std::promise<bool> accepted;
  std::atomic<bool> seen{false};
  listener.start([&](ll::Socket conn) {
    const bool inherit = inheritable(conn);
    if (!seen.exchange(true)) accepted.set_value(inherit);
    ll::close_unanswered(conn);
  });
  httplib::Client client("127.0.0.1", listener.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  client.Get("/");  // no answer comes: the connection is closed at once
  auto result = accepted.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  listener.stop();
}

}  // namespace
