// One running phone per settings file, and the hand-over socket's peers.
#include "app/qorsingleinstance.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/single_instance_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_lock = m_dir + "/.Qorrc.instance";
    // A name of this test run alone, so parallel runs never meet.
    m_name = "fenwa-test." + std::to_string(getpid()) + "." + std::to_string(rand());
  }
  void TearDown() override {
    unlink(m_lock.c_str());
    rmdir(m_dir.c_str());
  }

  // Collects what the listener is told.
  bool Handler(const std::string &data) {
    std::lock_guard<std::mutex> g(m_mtx);
    m_got.push_back(data);
    m_cnd.notify_all();
    return true;
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> g(m_mtx);
    return m_cnd.wait_for(g, std::chrono::seconds(3), [&] { return m_got.size() >= n; });
  }

  std::string m_dir, m_lock, m_name;
  std::mutex m_mtx;
  std::condition_variable m_cnd;
  std::vector<std::string> m_got;
};

// Connects to the abstract name and sends bytes as they are.
int ConnectRaw(const std::string &name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, name.data(), name.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST_F(SingleInstance, TheSecondStartFindsTheFirstAndHandsOver) {
  CQorSingleInstance first(m_lock, m_name);
  ASSERT_EQ(first.Acquire(), CQorSingleInstance::eFirst);
  ASSERT_TRUE(first.StartListening([this](const std::string &d) { return Handler(d); }));

  CQorSingleInstance second(m_lock, m_name);
  EXPECT_EQ(second.Acquire(), CQorSingleInstance::eAlreadyRunning);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(second.Send("tag456", 120000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the send waited out its time-out";
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(m_got[0], std::string("tag456") + '\0');

  // A peer that sends without a NUL and closes: the text arrives as sent,
  // for the receiver to refuse.
  int fd = ConnectRaw(m_name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  shutdown(fd, SHUT_WR);
  char receipt = 0;
  EXPECT_EQ(read(fd, &receipt, 1), 1);
  close(fd);
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(m_got[1], "abc");

  // Once the first lets go, the next start runs.
  first.Release();
  EXPECT_FALSE(second.Send("tag789", 200));
  EXPECT_EQ(second.Acquire(), CQorSingleInstance::eFirst);
}

TEST_F(SingleInstance, ASlowOrHugePeerCannotStallOrFloodTheListener) {
  CQorSingleInstance first(m_lock, m_name);
  ASSERT_EQ(first.Acquire(), CQorSingleInstance::eFirst);
  ASSERT_TRUE(first.StartListening([this](const std::string &d) { return Handler(d); }));
  // A peer that sends nothing is dropped after the time-out ...
  int silent = ConnectRaw(m_name);
  ASSERT_GE(silent, 0);
  // ... and one that sends too much is cut at the limit.
  int big = ConnectRaw(m_name);
  ASSERT_GE(big, 0);
  std::string flood(3 * CQorSingleInstance::kMaxMessage, 'x');
  send(big, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  CQorSingleInstance other(m_lock, m_name);
  EXPECT_TRUE(other.Send("after", 4000));
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(m_got[0].size(), CQorSingleInstance::kMaxMessage);
  EXPECT_EQ(m_got[1], std::string("after") + '\0');
  close(silent);
  close(big);
}

// The listener talks only to the same user: a number from another local user
// would otherwise be dialled at once.
TEST_F(SingleInstance, AnotherUsersHandOverIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to send as another user";
  CQorSingleInstance first(m_lock, m_name);
  ASSERT_EQ(first.Acquire(), CQorSingleInstance::eFirst);
  ASSERT_TRUE(first.StartListening([this](const std::string &d) { return Handler(d); }));
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    // The listener neither takes the text nor gives a receipt.
    int fd = ConnectRaw(m_name);
    if (fd < 0)
      _exit(4);
    // A listener that already hung up is a refusal too (no SIGPIPE here).
    if (send(fd, "tag999", 7, MSG_NOSIGNAL) != 7)
      _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    char receipt = 0;
    _exit(read(fd, &receipt, 1) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same user still gets through afterwards.
  CQorSingleInstance second(m_lock, m_name);
  EXPECT_TRUE(second.Send("tag1", 1500));
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(m_got.size(), 1u);
  EXPECT_EQ(m_got[0], std::string("tag1") + '\0');
}

// A text the running phone could not take (its main thread never got to it)
// is not acknowledged, so the second start does not claim a hand-over.
TEST_F(SingleInstance, AHandOverThatWasNotTakenGetsNoReceipt) {
  CQorSingleInstance first(m_lock, m_name);
  ASSERT_EQ(first.Acquire(), CQorSingleInstance::eFirst);
  std::atomic<bool> take{false};
  ASSERT_TRUE(first.StartListening([&](const std::string &d) {
    Handler(d);
    return take.load();
  }));
  CQorSingleInstance second(m_lock, m_name);
  EXPECT_FALSE(second.Send("tag1", 1500));
  ASSERT_TRUE(WaitForCount(1));
  take = true;
  EXPECT_TRUE(second.Send("tag2", 1500));
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(m_got[1], std::string("tag2") + '\0');
}

// A home where the lock file cannot be made (full, read-only): the socket's
// name alone decides which start runs, and the hand-over still works.
TEST_F(SingleInstance, WithoutALockFileTheSocketDecides) {
  const std::string noLock = m_dir + "/missing/.Qorrc.instance";
  CQorSingleInstance first(noLock, m_name);
  ASSERT_EQ(first.Acquire(), CQorSingleInstance::eFirst);
  ASSERT_TRUE(first.StartListening([this](const std::string &d) { return Handler(d); }));
  CQorSingleInstance second(noLock, m_name);
  EXPECT_EQ(second.Acquire(), CQorSingleInstance::eAlreadyRunning);
  EXPECT_TRUE(second.Send("tag5", 1500));
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(m_got[0], std::string("tag5") + '\0');
  first.Release();
  EXPECT_EQ(second.Acquire(), CQorSingleInstance::eFirst);
}
