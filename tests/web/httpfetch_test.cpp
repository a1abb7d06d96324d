// HTTP fetch into memory against python3's http.server on 127.0.0.1.
#include "web/httpfetch.h"

#include "local_http_server.h"
#include "mapped_library.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Outcome of one fetch: body and length are copied only on success, terminated records whether a
// NUL byte follows the body, and untouched records that a failed call left both outputs at their
// starting values.
struct Fetched {
  bool ok = false;
  std::string body;
  DWORD length = 0;
  bool terminated = false;
  bool untouched = false;
};

Fetched Fetch(const std::string &url, const char *body = nullptr, DWORD bodyLength = 0) {
  // result starts at a local sentinel and length at a marker value, so a failing call that writes
  // either output is caught; on success the returned buffer belongs to the caller and is freed
  // with delete[] once copied.
  unsigned char sentinel = 0;
  unsigned char *result = &sentinel;
  DWORD length = 0xdeadbeef;
  Fetched f;
  f.ok = QorLoadHTTPResultToMemory(CVsString(url.c_str()), body, bodyLength, result, length);
  if (f.ok) {
    f.body.assign(reinterpret_cast<const char *>(result), length);
    f.length = length;
    // Reads the byte just past the body, which must be a NUL for every successful fetch, including
    // an empty one.
    f.terminated = result[length] == 0;
    delete[] result;
  } else {
    f.untouched = result == &sentinel && length == 0xdeadbeef;
  }
  return f;
}

// Binds to port 0 so the kernel picks a free loopback port, reads which one it chose, then closes
// the socket, so a connection to that port finds nothing listening.
int ClosedLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.Enter("/tmp/fenwa-http-XXXXXX")); }
  void TearDown() override {
    // Cleared after every case so the CA file set in HttpsChecksTheCertificate does not carry over
    // into later cases.
    QorSetHTTPTrustedCAFile("");
    temp_.Leave();
  }
  TempHome temp_;
};

TEST_F(HttpFetchTest, PlainReplies) {
  LocalHttpServer server;
  ASSERT_TRUE(server.Start(temp_.Dir(), false));
  std::string binary;
  // 3000 bytes stepping by 7, an odd step, so every byte value including 0 appears; a body cut at
  // a NUL or altered in any byte would not compare equal.
  for (int i = 0; i < 3000; ++i)
    binary.push_back(char(i * 7));
  server.Serve("image.bin", binary);
  server.Serve("empty.txt", "");
  server.Serve("a.ini", "[s]\nk=v\n");

  struct {
    const char *name, *path;
    const std::string expected;
  } cases[] = {
      {"text", "/a.ini", "[s]\nk=v\n"},
      {"binary bytes and their length", "/image.bin", binary},
      {"empty body", "/empty.txt", ""},
  };
  for (const auto &c : cases) {
    Fetched f = Fetch(server.Url(false, c.path));
    ASSERT_TRUE(f.ok) << c.name;
    EXPECT_EQ(f.body, c.expected) << c.name;
    EXPECT_EQ(f.length, c.expected.size()) << c.name;
    EXPECT_TRUE(f.terminated) << c.name;
  }
  // An error page is never taken for data.
  Fetched missing = Fetch(server.Url(false, "/nothing-here"));
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.untouched);
  // A POST sends the whole text up to its NUL whatever length is passed.
  Fetched posted = Fetch(server.Url(false, "/echo"), "a=1&b=2", 3);
  ASSERT_TRUE(posted.ok);
  EXPECT_EQ(posted.body, "a=1&b=2");
  // The server log records the method and path of each request, showing the POST really went out
  // as a POST.
  std::string log = server.Log();
  EXPECT_NE(log.find("GET /a.ini"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /echo"), std::string::npos) << log;
}

TEST_F(HttpFetchTest, FailuresLeaveTheOutputsAlone) {
  const std::string file = temp_.Dir() + "/local.txt";
  std::ofstream(file) << "secret";
  const std::string cases[] = {
      "",
      "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/",
      "file://" + file,  // settings URLs reach the network only
      "gopher://127.0.0.1:1/",
  };
  for (const std::string &url : cases) {
    Fetched f = Fetch(url);
    EXPECT_FALSE(f.ok) << url;
    EXPECT_TRUE(f.untouched) << url;
  }
}

TEST_F(HttpFetchTest, HttpsChecksTheCertificate) {
  LocalHttpServer server;
  ASSERT_TRUE(server.Start(temp_.Dir(), true));
  server.Serve("s.ini", "[s]\nk=v\n");
  // A certificate no trusted authority signed is refused.
  Fetched untrusted = Fetch(server.Url(true, "/s.ini"));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_TRUE(untrusted.untouched);
  // Trusting the server's own certificate file makes the same request succeed where it was refused
  // before.
  QorSetHTTPTrustedCAFile(server.CertFile().c_str());
  Fetched trusted = Fetch(server.Url(true, "/s.ini"));
  ASSERT_TRUE(trusted.ok);
  EXPECT_EQ(trusted.body, "[s]\nk=v\n");
}

TEST_F(HttpFetchTest, EveryRequestHasATotalLimit) {
  LocalHttpServer server;
  ASSERT_TRUE(server.Start(temp_.Dir(), false));
  // A server that keeps the transfer alive with 2 bytes a second passes any
  // speed floor; only a limit on the whole request ends it.
  QorSetHTTPDefaultTimeout(1500);
  // The 20 second bound leaves room for a slow machine while still catching a request that runs on
  // long after the limit.
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Fetch(server.Url(false, "/trickle"));
  const auto took = std::chrono::steady_clock::now() - start;
  // Set back to 0 before the checks run, so later fetches in this process are not held to this
  // limit.
  QorSetHTTPDefaultTimeout(0);
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.untouched);
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_NE(server.Log().find("GET /trickle"), std::string::npos) << server.Log();
}

// Each case runs in a fresh copy of this program, where nothing has fetched yet.
class HttpFetchLoadTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test, so libcurl is mapped in
  // the child only if the child's own request maps it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpFetchLoadTest, LibraryIsMappedByTheFirstRequestOnly) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
  // The child exits 0 only if libcurl was not mapped before the first request and is mapped after
  // it, even though that request fails on the closed port.
  EXPECT_EXIT(
      {
        const bool before = LibraryMapped("libcurl");
        Fetch(url);
        std::exit(!before && LibraryMapped("libcurl") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpFetchLoadTest, UnusableLibraryFailsTheRequestWithAReason) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/";
  const char *old = getenv("LD_LIBRARY_PATH");
  const std::string saved = old ? old : "";
  // Set before EXPECT_EXIT so the re-executed child's loader searches CURL_STUB_DIR before the
  // usual directories; the earlier value, or its absence, is restored afterwards.
  setenv("LD_LIBRARY_PATH", CURL_STUB_DIR, 1);
  // Both requests must fail with their outputs untouched, and the child's stderr must contain the
  // reason naming the missing symbol.
  EXPECT_EXIT(
      {
        Fetched first = Fetch(url);
        Fetched second = Fetch(url);
        std::exit(!first.ok && first.untouched && !second.ok && second.untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "HTTP request not made: libcurl.so.4 has no curl_global_cleanup");
  if (old)
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
