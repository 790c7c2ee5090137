// The notify protocol against a real datagram socket standing in for systemd's, bound to a path
// in a temporary directory or to an abstract name: which variables turn what on, and the exact
// datagrams of a start, of cycles and deliveries, and of a stop.
#include "notifications/systemd_notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "testing/temp_dir.h"

namespace service {
namespace {

using ::testing::HasSubstr;

// A socket such as the service manager listens on. `name` is a path, or "@..." for an abstract
// name.
class FakeManager {
 public:
  explicit FakeManager(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (name_[0] == '@') {
      std::memcpy(sa.sun_path + 1, name_.data() + 1, name_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      std::memcpy(sa.sun_path, name_.c_str(), name_.size() + 1);
      len = static_cast<socklen_t>(sizeof sa);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  }
  ~FakeManager() { ::close(fd_); }

  // Every datagram that has arrived, without waiting for more.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
}

TEST(SystemdNotifyTest, NothingWithoutNotifySocket) {
  auto n = SystemdNotify::FromEnv(Env({{"WATCHDOG_USEC", "90000000"}}), 42);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, nullptr);
}

TEST(SystemdNotifyTest, UnusableSocketNamesAreRefused) {
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"vsock:2:1234", "NOTIFY_SOCKET must be a path or an abstract socket name, not \"vsock:2:1234\""},
      {"relative/notify", "NOTIFY_SOCKET must be a path or an abstract socket name, not \"relative/notify\""},
      {"/" + std::string(107, 'x'), "NOTIFY_SOCKET is too long for a socket address"},
      {"@" + std::string(108, 'x'), "NOTIFY_SOCKET is too long for a socket address"},
  };
  for (const Case& c : cases) {
    auto n = SystemdNotify::FromEnv(Env({{"NOTIFY_SOCKET", c.name}}), 42);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error().text(), c.err);
  }
  // The longest names that fit.
  EXPECT_TRUE(SystemdNotify::FromEnv(Env({{"NOTIFY_SOCKET", "/" + std::string(106, 'x')}}), 42).ok());
  EXPECT_TRUE(SystemdNotify::FromEnv(Env({{"NOTIFY_SOCKET", "@" + std::string(107, 'x')}}), 42).ok());
}

TEST(SystemdNotifyTest, WatchdogOnlyForThisProcess) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<int64_t> usec;  // nullopt: off
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"WATCHDOG_USEC", "90000000"}}, 90000000},
      {{{"WATCHDOG_USEC", "90000000"}, {"WATCHDOG_PID", "42"}}, 90000000},
      {{{"WATCHDOG_USEC", "90000000"}, {"WATCHDOG_PID", "43"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "-5"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "90s"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    env["NOTIFY_SOCKET"] = "@notifications-test";
    auto n = SystemdNotify::FromEnv(Env(env), 42);
    ASSERT_TRUE(n.ok() && *n);
    EXPECT_EQ((*n)->watchdog(), c.usec.has_value());
    if (c.usec) {
      EXPECT_EQ((*n)->watchdog_interval().count(), *c.usec);
    }
  }
}

// A start with a first cycle of deliveries, two more cycles, a stop; with and without a watchdog,
// to a path and to an abstract name.
TEST(SystemdNotifyTest, DatagramsOfALife) {
  testing_support::TempDir dir;
  const std::string extend = "EXTEND_TIMEOUT_USEC=60000000\n";
  struct Case {
    std::string socket;
    bool watchdog;
    std::vector<std::string> want;
  };
  const std::string abstract = "@notifications-test-" + std::to_string(std::random_device{}());
  const Case cases[] = {
      {dir.Join("notify"),
       true,
       {"WATCHDOG=1\n" + extend, "WATCHDOG=1\n" + extend,
        "READY=1\nSTATUS=notification delivery active\nWATCHDOG=1\n", "WATCHDOG=1\n",
        "STATUS=notification delivery failed; check support logs\nWATCHDOG=1\n",
        "STATUS=notification delivery active\nWATCHDOG=1\n", "STOPPING=1\n"}},
      {abstract,
       false,
       {extend, extend, "READY=1\nSTATUS=notification delivery active\n",
        "STATUS=notification delivery failed; check support logs\n", "STATUS=notification delivery active\n",
        "STOPPING=1\n"}},
  };
  for (const Case& c : cases) {
    FakeManager manager(c.socket);
    std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", c.socket}};
    if (c.watchdog) env["WATCHDOG_USEC"] = "90000000";
    auto n = SystemdNotify::FromEnv(Env(env), 42);
    ASSERT_TRUE(n.ok() && *n) << c.socket;
    SystemdNotify& s = **n;
    // The first cycle delivers twice, then ends.
    EXPECT_TRUE(s.Progress().ok());
    EXPECT_TRUE(s.Progress().ok());
    EXPECT_TRUE(s.CycleDone("notification delivery active").ok());
    // The next one delivers once, and fails.
    EXPECT_TRUE(s.Progress().ok());
    EXPECT_TRUE(s.CycleDone("notification delivery failed; check support logs").ok());
    EXPECT_TRUE(s.CycleDone("notification delivery active").ok());
    EXPECT_TRUE(s.Stopping().ok());
    EXPECT_EQ(manager.Received(), c.want) << c.socket;
  }
}

// Nobody listening (systemd gone, or a stale variable) is a failure to report, never a hang.
TEST(SystemdNotifyTest, NobodyListening) {
  testing_support::TempDir dir;
  auto n = SystemdNotify::FromEnv(Env({{"NOTIFY_SOCKET", dir.Join("gone")}}), 42);
  ASSERT_TRUE(n.ok() && *n);
  platform::Status st = (*n)->CycleDone("notification delivery active");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace service
