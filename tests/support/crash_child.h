// CrashChild: the child process of a crash test. The child runs the code
// under test and reports its progress through a pipe; the parent waits for
// the moment to kill it, kills it with SIGKILL, reaps it and keeps every
// report the child wrote before it died.
//
//   auto child = CrashChild::fork([&](int report_fd) { run_writer(dir, report_fd); });
//   ASSERT_TRUE(child.started());
//   child.read_until([](std::string_view r) { return !r.empty(); });   // it is working
//   child.wait_for_kill_moment(std::chrono::milliseconds(rng() % 300));
//   const int status = child.kill();                                  // waitpid status
//   for (uint64_t tx : child.reports<uint64_t>()) ...                 // or child.reported()
//
// crash_rounds(ci): how many rounds a crash harness runs, `ci` unless the
// variable ZUDIZID_CRASH_ROUNDS names another number (the long runs outside
// CI).
//
// Contract:
// - fork(body): the child process runs body(report_fd) and ends with _exit(0)
//   should body return, so it never runs the test's destructors or exit
//   handlers. Use it for children that start no threads of the parent's
//   kind (the thread state of the parent is copied as it is).
// - spawn(filter, env): the child is this test binary again, run with
//   --gtest_filter=filter: a fresh process that inherits no thread state.
//   Its environment is the parent's without gtest's own variables (a child
//   must neither shard nor write the parent's report), plus `env` (NAME,
//   value). Its report pipe is fd kReportFd; its standard output goes to
//   /dev/null. The child test finds its arguments in `env` and skips itself
//   when they are absent.
// - started() is false when the pipe or the process could not be made;
//   the other calls then do nothing, and kill() returns -1.
// - Reports are raw bytes, kept in order in reported(): text lines, or
//   fixed-size records read back with reports<T>() (whole records only).
//   A write of at most PIPE_BUF bytes arrives whole.
// - read_until(enough) reads until enough(reported()) holds or the child
//   has closed its end (it ended); it has no deadline. It returns whether
//   enough holds.
// - wait_for_kill_moment(window, done) keeps reading until `window` from
//   the call has passed, or done(reported()) holds (the child says it only
//   waits to be killed: killing it earlier shows the same state), or the
//   child has closed its end. The child never blocks on a full pipe.
// - kill() sends SIGKILL, reaps the child, reads whatever it reported that
//   is still in the pipe and returns the waitpid status. A CrashChild
//   destroyed before kill() kills and reaps its child all the same.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace zudizid::testing {

inline int crash_rounds(int ci) {
  const char* env = std::getenv("ZUDIZID_CRASH_ROUNDS");
  const int n = env == nullptr ? 0 : std::atoi(env);
  return n > 0 ? n : ci;
}

class CrashChild {
 public:
  static constexpr int kReportFd = 3;
  using Stop = std::function<bool(std::string_view reported)>;

  template <class Body>
  static CrashChild fork(Body&& body) {
    CrashChild c;
    int fds[2];
    if (::pipe(fds) != 0) return c;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return c;
    }
    c.pid_ = pid;
    c.fd_ = fds[0];
    return c;
  }

  static CrashChild spawn(std::string_view filter, const std::vector<std::pair<std::string, std::string>>& env) {
    CrashChild c;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("GTEST_") || var.starts_with("XML_OUTPUT_FILE=")) continue;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced |= var.starts_with(name + "=");
      if (!replaced) vars.emplace_back(var);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter_arg = "--gtest_filter=" + std::string(filter);
    char* argv[] = {exe.data(), filter_arg.data(), nullptr};

    int fds[2];
    if (::pipe(fds) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);  // first: it may be kReportFd
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      return c;
    }
    c.pid_ = pid;
    c.fd_ = fds[0];
    return c;
  }

  CrashChild(CrashChild&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)),
        reported_(std::move(other.reported_)) {}
  CrashChild& operator=(CrashChild&&) = delete;
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;
  ~CrashChild() {
    if (pid_ > 0) (void)kill();
    if (fd_ >= 0) ::close(fd_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& reported() const { return reported_; }

  template <class T>
  std::vector<T> reports() const {
    std::vector<T> out(reported_.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), reported_.data(), out.size() * sizeof(T));
    return out;
  }

  bool read_until(const Stop& enough) {
    while (!enough(reported_)) {
      if (!read_more(std::nullopt)) return false;
    }
    return true;
  }

  void wait_for_kill_moment(std::chrono::microseconds window, const Stop& done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (!(done && done(reported_))) {
      if (!read_more(deadline)) return;
    }
  }

  int kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (read_more(std::nullopt)) {
    }
    return status;
  }

 private:
  CrashChild() = default;

  // Appends what the child has written, waiting for it until `deadline`
  // (without one, as long as it takes). False once the deadline has passed
  // or the child's end is closed.
  bool read_more(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (fd_ < 0) return false;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
      const timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::ppoll(&p, 1, &timeout, nullptr);
      if (ready < 0) return errno == EINTR;
      if (ready == 0) return true;  // the deadline is checked again
    }
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) return errno == EINTR;
    if (n == 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    reported_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string reported_;
};

}  // namespace zudizid::testing
