#include "core/single_instance.h"

#include <gtest/gtest.h>

#include "platform/loopback_socket.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

namespace sock = platform::loopback_socket;

// A free port picked by the system, for cases that must not touch the real lock port.
int free_port() {
  int error = 0;
  const sock::Socket s = sock::open_stream(error);
  int port = 0;
  if (s == sock::kNoSocket) return 0;
  if (sock::bind_listening(s, 0, /*reuse_address=*/false, 1) == 0) sock::local_port(s, port);
  sock::close(s);
  return port;
}

#ifndef _WIN32
// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(SingleInstance, SecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  const int port = free_port();
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(to_holder[1]);
    ::close(from_holder[0]);
    const char got = core::single_instance::acquire_port(port) ? 'y' : 'n';
    (void)!::write(from_holder[1], &got, 1);
    char c;
    (void)!::read(to_holder[0], &c, 1);  // hold until told to end
    ::_exit(0);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char got = 0;
  ASSERT_EQ(::read(from_holder[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  EXPECT_EQ(in_child([port] { return core::single_instance::acquire_port(port) ? 0 : 1; }), 1);
  ::close(to_holder[1]);
  ::close(from_holder[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Released by the end of the holder.
  EXPECT_EQ(in_child([port] { return core::single_instance::acquire_port(port) ? 0 : 1; }), 0);
}

TEST(SingleInstance, ChildProgramsDoNotInheritTheLock) {
  const int port = free_port();
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  // The holder starts a long-running program and ends; the program must not keep the port.
  const int status = in_child([port, &pid_pipe] {
    if (!core::single_instance::acquire_port(port)) return 1;
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) return 3;
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char c;
    (void)!::read(exec_done[0], &c, 1);  // end of file once the program has replaced the fork
    (void)!::write(pid_pipe[1], &grandchild, sizeof grandchild);
    return 0;
  });
  ASSERT_EQ(status, 0);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(pid_pipe[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(pid_pipe[0]);
  ::close(pid_pipe[1]);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the started program should still run";
  EXPECT_EQ(in_child([port] { return core::single_instance::acquire_port(port) ? 0 : 1; }), 0);
  ::kill(grandchild, SIGKILL);
}

TEST(SingleInstance, RealLockPortTakenOnceInAProcess) {
  const int status = in_child([] {
    if (!core::single_instance::acquire()) return 2;  // port busy elsewhere on this machine
    return core::single_instance::acquire() ? 1 : 0;  // own socket still holds it
  });
  if (status == 2) GTEST_SKIP() << "port 47311 is held by another program on this machine";
  EXPECT_EQ(status, 0);
}

#endif  // !_WIN32

#ifdef _WIN32
// Without fork() the cases run in this process, which then holds every port it acquired until it
// ends.
TEST(SingleInstance, HeldPortRefusesASecondBind) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(core::single_instance::acquire_port(port));
  // The bind is exclusive: neither another acquire nor any other loopback bind of the port succeeds.
  EXPECT_FALSE(core::single_instance::acquire_port(port));
  int error = 0;
  const sock::Socket other = sock::open_stream(error);
  ASSERT_NE(other, sock::kNoSocket) << error;
  EXPECT_NE(sock::bind_listening(other, port, /*reuse_address=*/true, 1), 0);
  sock::close(other);
}

TEST(SingleInstance, RealLockPortTakenOnceInAProcess) {
  if (!core::single_instance::acquire()) GTEST_SKIP() << "port 47311 is held by another program on this machine";
  EXPECT_FALSE(core::single_instance::acquire());  // own socket still holds it
}
#endif  // _WIN32

}  // namespace
