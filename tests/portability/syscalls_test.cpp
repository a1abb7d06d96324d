/*
 * Checks the portability syscall layer: Winsock glue, local address ordering, calendar and tick
 * clocks, random bytes and GUIDs, the process heap, environment lookup and string helpers. Tests
 * that change the clock or resource limits do so only in a child running the probe program,
 * started through RunProgram under faketime, libfaketime or prlimit. The child's stdout is
 * captured and split with Lines. The namespace test instead forks itself, unshares the network,
 * and reports its results through a pipe.
 */
#include "portability/syscalls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Read so the child starts with the parent's environment, minus any names the caller overrides.
extern char **environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds skip the address-space limit test, whose limit is too small for the sanitizer
// runtime.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// status stays -1 when the pipe or the spawn fails, so callers that assert status 0 fail too.
struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
};

// Runs argv with the extra environment entries ("NAME=value"), collecting stdout.
RunResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  RunResult result;
  // Caller entries come first, then ASAN_OPTIONS, then inherited entries. For example, env
  // {"TZ=XST-3"} with an inherited TZ and HOME gives the child the caller's TZ, ASAN_OPTIONS and
  // HOME. An inherited ASAN_OPTIONS is dropped as well.
  std::vector<std::string> envStrings(env);
  // libfaketime is preloaded in front of the sanitizer runtime.
  envStrings.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // An entry without '=' makes find return npos, so the whole entry is taken as the name.
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const std::string &x : envStrings)
      overridden = overridden || x.compare(0, name.size() + 1, name + "=") == 0;
    if (!overridden)
      envStrings.push_back(entry);
  }
  // These point into the argv and envStrings strings, which stay unmodified until posix_spawnp has
  // copied them.
  std::vector<char *> args, envp;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : envStrings)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd child. The dup2 copy on fd 1 does not carry
  // the flag, so the child holds only its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  // posix_spawnp searches PATH, which lets argv[0] be a plain name such as faketime, date or
  // prlimit.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char buffer[4096];
  ssize_t n;
  // The loop reads until end of file or an error other than EINTR. An interrupted read is retried
  // and appends nothing.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      result.out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  // Output is drained before waiting, so a child that writes more than the pipe holds cannot block
  // forever.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1, which no test accepts as success.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only newline-terminated lines count, so "a\nb" gives {"a"} and an empty string gives none.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Removes only trailing newlines and spaces, which is all that date's output carries.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// ---- Winsock glue ----------------------------------------------------------

TEST(WinsockTest, LastErrorBelongsToTheThread) {
  WSASetLastError(10054);
  int seenByOther = -1;
  std::thread other([&] {
    seenByOther = WSAGetLastError();
    WSASetLastError(10060);
  });
  other.join();
  EXPECT_EQ(seenByOther, 0) << "a fresh thread starts without an error";
  EXPECT_EQ(WSAGetLastError(), 10054) << "another thread's error must not overwrite ours";
}

TEST(WinsockTest, IoctlSocketTogglesOnlyNonBlocking) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // O_ASYNC is set first so the checks below can show that FIONBIO changes O_NONBLOCK alone.
  ASSERT_EQ(fcntl(s, F_SETFL, O_ASYNC), 0);
  ULONG on = 1, off = 0;
  EXPECT_EQ(ioctlsocket(s, VS_FIONBIO, &on), 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & (O_NONBLOCK | O_ASYNC), O_NONBLOCK | O_ASYNC);
  EXPECT_EQ(ioctlsocket(s, VS_FIONBIO, &off), 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & (O_NONBLOCK | O_ASYNC), O_ASYNC);
  // Any request other than VS_FIONBIO is refused with -1.
  EXPECT_EQ(ioctlsocket(s, 0x541B /* FIONREAD */, &on), -1);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(ioctlsocket(s, VS_FIONBIO, &on), 1) << "a closed descriptor is refused by the system";
}

// ---- Local addresses -------------------------------------------------------

TEST(LocalAddressTest, DefaultRouteFlagsAreHexadecimal) {
  // eth0's flags 0010 (hex: no gateway) read as decimal 10 would carry bit 1.
  const char route[] =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0010\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t0164A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  char name[16];
  vs_sys_detail::DefaultRouteInterface(route, name);
  EXPECT_STREQ(name, "eth1");
  // eth0's flags here lack the gateway bit, and the "short" row has too few fields, so no
  // interface qualifies and name comes back empty.
  const char noGateway[] =
      "Iface\tDestination\tGateway \tFlags\n"
      "eth0\t0000A8C0\t00000000\t0001\n"
      "short\t00000000\n";
  vs_sys_detail::DefaultRouteInterface(noGateway, name);
  EXPECT_STREQ(name, "");
  vs_sys_detail::DefaultRouteInterface("", name);
  EXPECT_STREQ(name, "");
}

TEST(LocalAddressTest, DefaultRouteInterfaceComesFirst) {
  using vs_sys_detail::LocalInterface;
  // inet_addr yields network byte order, the form the function stores in its list.
  auto addr = [](const char *text) { return inet_addr(text); };
  struct Case {
    const char *name;
    std::vector<LocalInterface> entries;
    const char *defaultName;
    std::vector<const char *> expected;
  } cases[] = {
      {"eth1 default",
       {{"lo", AF_INET, addr("127.0.0.1")},
        {"eth0", AF_INET, addr("10.0.0.2")},
        {"eth1", AF_INET, addr("192.168.1.5")}},
       "eth1",
       {"192.168.1.5", "10.0.0.2"}},
      {"default already first",
       {{"eth0", AF_INET, addr("10.0.0.2")}, {"eth1", AF_INET, addr("192.168.1.5")}},
       "eth0",
       {"10.0.0.2", "192.168.1.5"}},
      {"no default route",
       {{"eth0", AF_INET, addr("10.0.0.2")}, {"eth1", AF_INET, addr("192.168.1.5")}},
       "",
       {"10.0.0.2", "192.168.1.5"}},
      {"loopback and other families skipped",
       {{"lo", AF_INET, addr("127.0.0.1")},
        {"lo:1", AF_INET, addr("127.0.0.2")},
        {"eth0", AF_INET6, 0},
        {"wlan0", AF_INET, addr("172.16.0.9")}},
       "wlan0",
       {"172.16.0.9"}},
      {"only loopback", {{"lo", AF_INET, addr("127.0.0.1")}}, "", {}},
  };
  for (const Case &c : cases) {
    // The list is preset to a non-null value so a zero count can be seen to write null.
    uint32_t *list = reinterpret_cast<uint32_t *>(1);
    int count = vs_sys_detail::OrderLocalAddresses(c.entries.data(), c.entries.size(), c.defaultName, &list);
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
    if (count == 0) {
      EXPECT_EQ(list, nullptr) << c.name;
      continue;
    }
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(list[i], addr(c.expected[i])) << c.name << " entry " << i;
    // The list is released with free, so the function must allocate it with malloc or a relative.
    free(list);
  }
}

// The addresses of a fresh network namespace set up like the check asks:
// lo, v0 192.0.2.50/24 and v1 198.51.100.7/24 carrying the default route.
TEST(LocalAddressTest, RealInterfacesInANetworkNamespace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forking confines unshare to the child, so the test process keeps its own network namespace.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // Runs ip with its output sent to /dev/null. It returns true only on exit status 0, and an
    // exec failure exits 127.
    auto ip = [](std::vector<const char *> args) {
      args.insert(args.begin(), "ip");
      args.push_back(nullptr);
      pid_t child = fork();
      if (child == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("ip", const_cast<char *const *>(args.data()));
        _exit(127);
      }
      int status;
      waitpid(child, &status, 0);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // A failed write exits 3, which the parent sees as a non-zero status.
    auto report = [&](const std::string &text) {
      if (write(fds[1], text.data(), text.size()) < 0)
        _exit(3);
    };
    if (unshare(CLONE_NEWNET) != 0) {
      report("unshare failed\n");
      _exit(1);
    }
    bool ok = ip({"link", "set", "lo", "up"});
    uint32_t *list = reinterpret_cast<uint32_t *>(1);
    // With only loopback up, the expected report is a count of 0 and a null list.
    int count = FindCorrectLocalIPAddress(&list);
    report("lo-only " + std::to_string(count) + (list == nullptr ? " null\n" : " list\n"));
    // && stops at the first failing ip command, and that failure is reported below.
    ok = ok && ip({"link", "add", "v0", "type", "veth", "peer", "name", "v0p"}) &&
         ip({"link", "add", "v1", "type", "veth", "peer", "name", "v1p"}) &&
         ip({"addr", "add", "192.0.2.50/24", "dev", "v0"}) &&
         ip({"addr", "add", "198.51.100.7/24", "dev", "v1"});
    for (const char *dev : {"v0", "v0p", "v1", "v1p"})
      ok = ok && ip({"link", "set", dev, "up"});
    // The default route through v1 is what must put v1's address ahead of v0's.
    ok = ok && ip({"route", "add", "default", "via", "198.51.100.1", "dev", "v1"});
    if (!ok) {
      report("ip failed\n");
      _exit(1);
    }
    count = FindCorrectLocalIPAddress(&list);
    std::string line = "count " + std::to_string(count);
    for (int i = 0; i < count; ++i) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &list[i], text, sizeof text);
      line += std::string(" ") + text;
    }
    free(list);
    report(line + "\n");
    // _exit skips the atexit handlers and stdio buffers the child inherited from the test binary.
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  // End of file arrives once the child exits, because the parent closed its write end.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "lo-only 0 null");
  // v1 carries the default route, so its address comes first, followed by v0's.
  EXPECT_EQ(lines[1], "count 2 198.51.100.7 192.0.2.50");
}

// ---- Time ------------------------------------------------------------------

TEST(TimeTest, FileTimeConversionsMatchTheCalendar) {
  // FILETIME values computed with Python's datetime (100 ns since 1601).
  struct Case {
    SYSTEMTIME st;
    uint64_t file;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2005, 1, 1, 3, 14, 5, 9, 250}, 127492347092500000ull},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000ull},
      {{2038, 1, 2, 19, 3, 14, 8, 0}, 137919572480000000ull},
      {{9999, 12, 5, 31, 23, 59, 59, 999}, 2650467743999990000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.st.wYear) + "-" + std::to_string(c.st.wMonth) + "-" +
                 std::to_string(c.st.wDay));
    // All-ones output means any half written by the conversion shows up in the comparison.
    FILETIME f = {0xFFFFFFFFu, 0xFFFFFFFFu};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &f));
    EXPECT_EQ((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime, c.file);
    SYSTEMTIME back;
    // The 0xFF fill forces every field, weekday included, to be written, because memcmp compares
    // the whole struct.
    memset(&back, 0xFF, sizeof back);
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(memcmp(&back, &c.st, sizeof back), 0) << "weekday " << back.wDayOfWeek;
  }
  const SYSTEMTIME invalid[] = {
      {2005, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
      {1900, 2, 0, 29, 0, 0, 0, 0},  // century, not a leap year
      {2005, 13, 0, 1, 0, 0, 0, 0},  {2005, 0, 0, 1, 0, 0, 0, 0},  {2005, 4, 0, 31, 0, 0, 0, 0},
      {2005, 1, 0, 1, 24, 0, 0, 0},  {2005, 1, 0, 1, 0, 60, 0, 0}, {2005, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME &s : invalid) {
    // The marker value 7 shows that a failed conversion leaves the output unchanged.
    FILETIME f = {7, 7};
    EXPECT_FALSE(SystemTimeToFileTime(&s, &f)) << s.wYear << "-" << s.wMonth << "-" << s.wDay;
    EXPECT_EQ(f.dwLowDateTime, 7u) << "output untouched on failure";
  }
  // A high dword of 0x80000000 makes the 64-bit value 2^63, which the conversion refuses.
  FILETIME tooLarge = {0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
}

TEST(TimeTest, CalendarTimeFollowsTheWallClock) {
  // The expectations come from date(1) under the same frozen fake time and zone.
  std::vector<std::string> env = {"TZ=XST-3"};
  // Under POSIX TZ rules, XST-3 is three hours east of UTC, so local 14:05:09 is 11:05:09 UTC.
  RunResult probe = RunProgram({"faketime", "-f", "2005-01-03 14:05:09", SYSCALLS_PROBE, "time"}, env);
  RunResult local = RunProgram({"faketime", "-f", "2005-01-03 14:05:09", "date", "+%Y,%-m,%w,%-d,%-H,%-M,%-S"}, env);
  RunResult epoch = RunProgram({"faketime", "-f", "2005-01-03 14:05:09", "date", "+%s"}, env);
  // date -u resets the zone before the fake time is read, so UTC comes from the epoch.
  RunResult utc = RunProgram({"date", "-u", "-d", "@" + Trim(epoch.out), "+%Y,%-m,%w,%-d,%-H,%-M,%-S"});
  ASSERT_EQ(probe.status, 0);
  std::vector<std::string> lines = Lines(probe.out);
  ASSERT_EQ(lines.size(), 3u) << probe.out;
  EXPECT_EQ(lines[0], "2005,1,1,3,14,5,9");
  EXPECT_EQ(lines[0], Trim(local.out));
  EXPECT_EQ(lines[1], "2005,1,1,3,11,5,9");
  EXPECT_EQ(lines[1], Trim(utc.out));
  // With the zone three hours east, VsTime's local value is the epoch seconds plus 10800.
  long long seconds = atoll(Trim(epoch.out).c_str());
  EXPECT_EQ(lines[2], std::to_string(seconds + 3 * 3600) + " " + std::to_string(seconds))
      << "VsTime counts local or UTC seconds since 1970";
}

TEST(TimeTest, TickCountersIgnoreWallClockSteps) {
  char dir[] = "/tmp/syscalls_steps_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string stamp = std::string(dir) + "/stamp";
  // Writing to a temporary file and renaming it over stamp means libfaketime reads either the old
  // offset or the new one, never a partial file.
  auto setOffset = [&](const char *offset) {
    std::string tmp = stamp + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s\n", offset);
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), stamp.c_str()), 0);
  };
  setOffset("+0");
  // libfaketime rereads the stamp file on each call and leaves the monotonic clock real, so only
  // the wall clock steps.
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + kFakeTimeLib, "FAKETIME_TIMESTAMP_FILE=" + stamp,
                                  "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1"};
  std::string ready = std::string(dir) + "/ready";
  RunResult result;
  // The probe runs on its own thread so this thread can step the offset while sampling goes on.
  std::thread runner([&] { result = RunProgram({SYSCALLS_PROBE, "steps", "2000", ready}, env); });
  // Waits up to about 10 s for the probe to create the ready file, so the steps land inside its
  // 2000 ms of sampling.
  for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i)
    usleep(10 * 1000);
  usleep(300 * 1000);
  setOffset("-3600");
  usleep(300 * 1000);
  // Going from -3600 to +3600 is a forward step of 7200 s, which is why the wall gap must exceed
  // 3,000,000 ms.
  setOffset("+3600");
  runner.join();
  unlink(stamp.c_str());
  unlink(ready.c_str());
  rmdir(dir);
  ASSERT_EQ(result.status, 0);
  std::vector<std::string> lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  for (const std::string &line : lines) {
    char name[16];
    int back = -1;
    long long gap = -1;
    // %15s fits name[16] with its terminator, and all three fields must parse.
    ASSERT_EQ(sscanf(line.c_str(), "%15s %d %lld", name, &back, &gap), 3) << line;
    if (strcmp(name, "wall") == 0) {
      EXPECT_EQ(back, 1) << "the wall clock was not stepped back: " << result.out;
      EXPECT_GT(gap, 3000 * 1000) << "the wall clock was not stepped forward: " << result.out;
      continue;
    }
    // Samples are 10 ms apart; the steps are an hour. The bound leaves room
    // for a loaded machine without letting a step through.
    EXPECT_EQ(back, 0) << name << " went backwards";
    // A 60 s bound is far above 10 ms sampling, yet well below the hour-long steps.
    EXPECT_LT(gap, 60000) << name << " jumped forwards";
  }
}

// ---- Random bytes and GUIDs ------------------------------------------------

TEST(RandomTest, FrozenClockDoesNotRepeatTheBytes) {
  // Two runs with the same frozen start time; none of the four output lines may match between
  // them.
  std::vector<std::string> argv = {"faketime", "-f", "2024-01-01 00:00:00", SYSCALLS_PROBE, "random"};
  RunResult first = RunProgram(argv), second = RunProgram(argv);
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  std::vector<std::string> a = Lines(first.out), b = Lines(second.out);
  ASSERT_EQ(a.size(), 4u) << first.out;
  ASSERT_EQ(b.size(), 4u) << second.out;
  const char *names[] = {"CryptGenRandom", "VsRandom bytes", "GUID", "VsRandom number"};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(a[i], b[i]) << names[i] << " repeated under the same start time";
}

TEST(RandomTest, CryptGenRandomUsesEveryBit) {
  std::vector<BYTE> bytes(1 << 20);
  ASSERT_TRUE(CryptGenRandom(1, static_cast<DWORD>(bytes.size()), bytes.data()));
  // rand() in host order leaves the top bit of every fourth byte clear.
  size_t high[4] = {0, 0, 0, 0};
  // Each byte lane counts 262144 bytes with the top bit set. A fair source gives a share of 0.5
  // with a spread of about 0.001, so a tolerance of 0.01 rejects only a real bias.
  for (size_t i = 0; i < bytes.size(); ++i)
    high[i % 4] += bytes[i] >= 0x80;
  for (int lane = 0; lane < 4; ++lane) {
    double share = static_cast<double>(high[lane]) / (bytes.size() / 4);
    EXPECT_NEAR(share, 0.5, 0.01) << "byte lane " << lane;
  }
  GUID a, b;
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_NE(a, b);
}

// ---- Heap exhaustion -------------------------------------------------------

TEST(HeapTest, ExhaustionEndsInBadAlloc) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the limit";
  // prlimit caps the probe's address space at 200000000 bytes, so its 1 MiB allocations run out
  // well before the machine does.
  RunResult result = RunProgram({"prlimit", "--as=200000000", SYSCALLS_PROBE, "exhaust"});
  EXPECT_EQ(result.status, 0) << "the probe died instead of seeing std::bad_alloc";
  EXPECT_NE(result.out.find("bad_alloc"), std::string::npos) << result.out;
}

TEST(HeapTest, ZeroFlagClearsReusedBlocksAndReallocKeepsContents) {
  // A block just freed with other bytes in it comes back zeroed when asked.
  for (int round = 0; round < 4; ++round) {
    // Four rounds give the allocator repeated chances to hand back the block that was just freed
    // and dirtied.
    unsigned char *dirty = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, 64));
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xA5, 64);
    ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, dirty));
    unsigned char *p = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(p[i], 0) << "round " << round << " byte " << i;
    for (int i = 0; i < 64; ++i)
      p[i] = static_cast<unsigned char>(i + 1);
    // Growing from 64 to 100000 bytes is likely to move the block; its first 64 bytes must move
    // with it.
    p = static_cast<unsigned char *>(HeapReAlloc(GetProcessHeap(), 0, p, 100000));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(p[i], i + 1) << "moved block lost byte " << i;
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
  }
}

// ---- Stubs -----------------------------------------------------------------

// The value and its length; a buffer too small gets nothing and the size it needs.
TEST(EnvironmentTest, VariablesComeFromTheEnvironment) {
  setenv("SYSCALLS_TEST_VAR", "value", 1);
  setenv("SYSCALLS_TEST_EMPTY", "", 1);
  unsetenv("SYSCALLS_TEST_MISSING");
  struct Case {
    const char *name;
    DWORD size, result;
    const char *buffer;  // what the buffer holds afterwards
  } cases[] = {
      {"SYSCALLS_TEST_VAR", 32, 5, "value"},
      {"SYSCALLS_TEST_VAR", 6, 5, "value"},
      {"SYSCALLS_TEST_VAR", 5, 6, "xxxxxxx"},
      {"SYSCALLS_TEST_VAR", 0, 6, "xxxxxxx"},
      {"SYSCALLS_TEST_EMPTY", 32, 0, ""},
      {"SYSCALLS_TEST_MISSING", 32, 0, "xxxxxxx"},
      {"SYSCALLS_TEST_VAR=value", 32, 0, "xxxxxxx"},
      {"", 32, 0, "xxxxxxx"},
  };
  // The buffer reads "xxxxxxx" until something is written. Size 6 fits "value" and its terminator
  // and returns 5, while size 5 writes nothing and returns the 6 it needs.
  for (const Case &c : cases) {
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    buffer[7] = '\0';
    EXPECT_EQ(GetEnvironmentVariable(c.name, buffer, c.size), c.result) << c.name << " " << c.size;
    EXPECT_STREQ(buffer, c.buffer) << c.name << " " << c.size;
  }
  unsetenv("SYSCALLS_TEST_EMPTY");
}

TEST(StubTest, EnvironmentAndMessagesProduceNothing) {
  setenv("SYSCALLS_TEST_VAR", "value", 1);
  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(ExpandEnvironmentStrings("%HOME%", buffer, sizeof buffer), 0u);
  EXPECT_EQ(FormatMessage(0x1300, nullptr, 5, 0x400, buffer, 0, nullptr), 0u);
  EXPECT_EQ(buffer[0], 'x') << "nothing written";
  WSADATA data;
  // Both version fields report exactly the version that was requested.
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(data.wHighVersion, MAKEWORD(1, 1));
}

// ---- Runtime string helpers ------------------------------------------------

TEST(StringHelperTest, IntegerToTextAgreesWithPrintf) {
  // 40 bytes hold the longest output, 32 binary digits plus a sign and a terminator.
  char buffer[40], expected[40];
  for (int value : {INT_MIN, -255, -1, 0, 1, 255, INT_MAX}) {
    snprintf(expected, sizeof expected, "%d", value);
    EXPECT_STREQ(itoa(value, buffer, 10), expected) << value;
    EXPECT_STREQ(_itoa(value, buffer, 10), expected) << value;
    // The magnitude is taken in unsigned arithmetic, so INT_MIN becomes 0x80000000 and the
    // expected text is "-80000000".
    snprintf(expected, sizeof expected, "%s%X", value < 0 ? "-" : "",
             value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value));
    EXPECT_STREQ(itoa(value, buffer, 16), expected) << value;
  }
  for (uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    snprintf(expected, sizeof expected, "%lu", static_cast<unsigned long>(value));
    EXPECT_STREQ(ultoa(value, buffer, 10), expected) << value;
    snprintf(expected, sizeof expected, "%X", value);
    EXPECT_STREQ(_ultoa(value, buffer, 16), expected) << value;
  }
  struct Case {
    int value;
    int base;
    const char *text;
  } cases[] = {{-255, 16, "-FF"}, {0, 10, "0"}, {5, 2, "101"}, {-8, 8, "-10"}, {35, 36, "Z"}, {7, 1, ""}, {7, 37, ""}};
  for (const Case &c : cases)
    EXPECT_STREQ(itoa(c.value, buffer, c.base), c.text) << c.value << " base " << c.base;
  EXPECT_STREQ(ultoa(4294967295u, buffer, 2), "11111111111111111111111111111111");
}

TEST(StringHelperTest, CaseAndReverseInPlace) {
  struct Case {
    const char *in, *upper, *lower, *reversed;
  } cases[] = {
      {"", "", "", ""},
      {"a", "A", "a", "a"},
      {"Hello, World 9", "HELLO, WORLD 9", "hello, world 9", "9 dlroW ,olleH"},
      {"caf\xc3\xa9\xff", "CAF\xc3\xa9\xff", "caf\xc3\xa9\xff", "\xff\xa9\xc3" "fac"},
  };
  // Bytes at or above 0x80 keep their value under both case mappings, and reversal works byte by
  // byte.
  for (const Case &c : cases) {
    // The copies are writable. On an empty string, &u[0] points at the terminator, so the helpers
    // receive a valid empty C string.
    std::string u(c.in), l(c.in), r(c.in);
    EXPECT_EQ(strupr(&u[0]), &u[0]);
    EXPECT_EQ(u, c.upper) << c.in;
    _strlwr(&l[0]);
    EXPECT_EQ(l, c.lower) << c.in;
    _strrev(&r[0]);
    EXPECT_EQ(r, c.reversed) << c.in;
  }
}

}  // namespace
