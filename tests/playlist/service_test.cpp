// The playlist client on its queue thread with the connection server, against
// the python3 playlist service of fake_pellam.py on loopback, serving speech
// clips made with espeak-ng and sox: the cache files equal sox's decoding,
// a cut download starts over in the next session, plays are reported, and a
// scripted service's out-of-turn frames end the session.
#include "interfaces/vsdeclare.h"
#include "settings/qorsettings.h"
#include "foundation/vssystem.h"
#include "interfaces/interfacecalls.h"
#include "playlist/qorpellam.h"
#include "settings/settings_fixture.h"
#include "xvfb_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::atomic<uint64_t> g_clock{5000000};
uint64_t Clock() { return g_clock.load(); }

class Calls : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(lock_);
    all_.push_back(std::move(call));
  }
  std::vector<std::string> With(const std::string &prefix) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto &c : all_)
      if (c.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> all_;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Equal bytes, or where they part.
::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
  if (got == want)
    return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i])
    ++i;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << i;
}

// One event line of the fake service's log, as its fields' raw texts.
struct Event {
  std::string line;
  bool Has(const std::string &field) const { return line.find(field) != std::string::npos; }
  long Num(const std::string &key) const {
    size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 4));
  }
};

const char kClipA[] = "3f2a1c4e-0b6d-4e8f-9a1b-2c3d4e5f6a7b";
const char kClipB[] = "7c6b5a49-3827-4160-a5b4-c3d2e1f00918";

class PellamService : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    for (const char *tool : {"python3", "espeak-ng", "sox"})
      if (!xvfb_tools::HaveTool(tool))
        GTEST_SKIP() << tool << " is not installed";
    dir_ = temp_.Dir() + "/service";
    mkdir(dir_.c_str(), 0700);
    g_clock = 5000000;
  }
  void TearDown() override {
    StopClient();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    SettingsTest::TearDown();
  }

  // Speech padded with silence, as u-law and GSM clips and sox's PCM of
  // each; made once for all cases.
  static void SetUpTestSuite() {
    for (const char *tool : {"python3", "espeak-ng", "sox"})
      if (!xvfb_tools::HaveTool(tool))
        return;
    char pattern[] = "/tmp/fenwa-pellam-clips-XXXXXX";
    if (!mkdtemp(pattern))
      return;
    const std::string d = pattern;
    s_clips = d;
    const std::vector<std::vector<std::string>> steps = {
        {"espeak-ng", "-w", d + "/s.wav", "Your call is important to us"},
        {"sox", d + "/s.wav", "-r", "8000", "-c", "1", "-t", "ul", d + "/clip.ul", "pad", "0", "12"},
        {"sox", d + "/s.wav", "-r", "8000", "-c", "1", "-t", "gsm", d + "/clip.gsm"},
        {"sox", "-t", "ul", "-r", "8000", "-c", "1", d + "/clip.ul", "-t", "s16", "-L", d + "/ul.pcm"},
        {"sox", "-t", "gsm", d + "/clip.gsm", "-t", "s16", "-L", d + "/gsm.pcm"},
    };
    for (const auto &step : steps)
      if (xvfb_tools::RunTool(step) != 0)
        return;
    s_clipsMade = true;
  }
  static void TearDownTestSuite() {
    if (!s_clips.empty())
      xvfb_tools::RunTool({"rm", "-rf", s_clips});
  }
  void MakeClips() { ASSERT_TRUE(s_clipsMade) << "espeak-ng or sox failed"; }
  static inline std::string s_clips;
  static inline bool s_clipsMade = false;

  void StartService(const std::string &config) {
    std::ofstream(dir_ + "/config.json") << config;
    std::string script = std::string(FENWA_SOURCE_DIR) + "/tests/playlist/fake_pellam.py";
    std::string cfg = dir_ + "/config.json";
    char *argv[] = {const_cast<char *>("python3"), const_cast<char *>(script.c_str()),
                    const_cast<char *>(cfg.c_str()), const_cast<char *>(dir_.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(xvfb_tools::WaitFor([&] { return std::ifstream(dir_ + "/port") >> port_ ? true : false; }, 60000));
  }

  void StartClient() {
    QorSetIniString("pellam:PellamHost", ("127.0.0.1:" + std::to_string(port_)).c_str(), true);
    ASSERT_TRUE(server_.Start());
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    peerThread_ = registrar->CreateCustomThreadQueue();
    clientThread_ = registrar->CreateCustomThreadQueue();
    ASSERT_EQ(registrar->RegisterManager(kVsRegistrationNameIQorSIPUI, nullptr, peerThread_, &rig_.rIQorSIPUI,
                                         &rig_.rIQorSIPUI, &rig_.pIQorSIPUI,
                                         static_cast<IQorSIPUI *>(&rig_.pIQorSIPUI), nullptr),
              S_OK);
    ASSERT_EQ(registrar->RegisterManager(kVsRegistrationNameIQorAudioManager, nullptr, peerThread_,
                                         &rig_.rIQorAudioManager, &rig_.rIQorAudioManager, &rig_.pIQorAudioManager,
                                         static_cast<IQorAudioManager *>(&rig_.pIQorAudioManager), nullptr),
              S_OK);
    client_ = new CQorPellam();
    client_->SetClock(Clock);
    client_->SetUseTimers(false);
    if (cacheLimit_)
      client_->SetCacheLimit(cacheLimit_);
    client_->SetConnectionServer(&server_);
    ASSERT_EQ(VsRegisterChain(client_->m_pRegisterChain, nullptr, clientThread_, client_), S_OK);
    registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(1), true);
    registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(2), true);
    pellam_ = static_cast<IQorPellam *>(registrar->GetProxy(kVsRegistrationNameIQorPellam));
    ASSERT_NE(pellam_, nullptr);
  }

  void StopClient() {
    if (!client_)
      return;
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    registrar->NotifyPhase(IVsLifeTime::ELifeTimePhases(5), true);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    server_.Stop();
    registrar->MakeSureThreadsQueuesAllDone(10000);
    VsUnregisterChain(client_->m_pRegisterChain);
    client_->Unreference();
    client_ = nullptr;
    registrar->UnregisterManager(kVsRegistrationNameIQorSIPUI);
    registrar->UnregisterManager(kVsRegistrationNameIQorAudioManager);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    registrar->TerminateThread(clientThread_, 10000);
    registrar->TerminateThread(peerThread_, 10000);
  }

  // A tick of the client's timer, on its own thread, after the clock moved.
  void Tick(uint64_t ms) {
    g_clock += ms;
    static_cast<IVsTimerSink *>(client_->m_tDeclaredIVsTimerSink.GetProxyInterface())
        ->NotifyTimeEvent(1, IVsTimerSink::eTimeoutFired);
  }

  std::vector<Event> Events() {
    std::vector<Event> out;
    std::ifstream in(dir_ + "/log");
    for (std::string line; std::getline(in, line);)
      out.push_back({line});
    return out;
  }
  // Deadlines are generous: a loaded machine starts python3 slowly.
  bool WaitEvent(const std::string &needle, size_t count = 1, int ms = 60000) {
    return xvfb_tools::WaitFor(
        [&] {
          size_t n = 0;
          for (const Event &e : Events())
            n += e.Has(needle);
          return n >= count;
        },
        ms);
  }
  std::string VoxPath(const char *id) {
    std::string g = id;
    for (char &c : g)
      c = char(toupper(c));
    return std::string(QorGetVoxCachePath().SafeGetStr()) + "/{" + g + "}.vox";
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  Calls calls_;
  fenwa_test::CallRig rig_{&calls_};
  CVsConnectionServer server_;
  DWORD peerThread_ = 0, clientThread_ = 0;
  CQorPellam *client_ = nullptr;
  IQorPellam *pellam_ = nullptr;
  uint64_t cacheLimit_ = 0;
};

// A service with a long play list of short clips: the client keeps the
// list's first entries up to its bound, fetches them, and its cache never
// holds more than its limit.
TEST_F(PellamService, ALongListAndASmallCacheStayBounded) {
  QorSetIniString("settings:Bandwidth", "20", true);
  std::ofstream(dir_ + "/frame.ul", std::ios::binary) << std::string(160, char(0x55));
  std::string clips;
  for (int i = 0; i < 1500; ++i) {
    char id[64];
    snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
    clips += std::string(clips.empty() ? "" : ",") + "{\"id\": \"" + id + "\", \"type\": 1, \"format\": 0, \"path\": \"" +
             dir_ + "/frame.ul\"}";
  }
  ASSERT_NO_FATAL_FAILURE(StartService("{\"clips\": [" + clips + "]}"));
  cacheLimit_ = 5 * 320;  // five clips of one frame each
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitEvent("\"closed\"", 1, 120000));
  ASSERT_TRUE(xvfb_tools::WaitFor([&] { return client_->GetSessionState() == 0; }, 60000));
  VsGetCVsProxyRegistrar()->MakeSureThreadsQueuesAllDone(5000);
  EXPECT_EQ(client_->GetPlayList().size(), CQorPellam::kMaxPlayListEntries);
  size_t requests = 0;
  for (const Event &e : Events())
    requests += e.Has("\"class\": 401");
  EXPECT_EQ(requests, CQorPellam::kMaxPlayListEntries);
  uint64_t total = 0;
  size_t files = 0;
  for (const auto &f : std::filesystem::directory_iterator(QorGetVoxCachePath().SafeGetStr())) {
    ++files;
    total += f.file_size();
  }
  EXPECT_GE(files, 1u);
  EXPECT_LE(total, cacheLimit_);
}

// A u-law clip cut off after its first chunk comes whole in the next session,
// equal to sox's decoding; requests are the idle chunks, one at a time; a
// later play report is sent in a session of its own.
TEST_F(PellamService, UlawClipSurvivesACutAndEqualsSox) {
  MakeClips();
  QorSetIniString("settings:Bandwidth", "20", true);
  ASSERT_NO_FATAL_FAILURE(StartService(std::string("{\"timing\": [2, 3, 20, 40], \"break_after_chunks\": [1], \"clips\": [") +
               "{\"id\": \"" + kClipA + "\", \"type\": 1, \"format\": 0, \"weight\": 5, \"path\": \"" + s_clips +
               "/clip.ul\"}," + "{\"id\": \"" + kClipB + "\", \"type\": 1, \"format\": 3, \"path\": \"" + s_clips +
               "/clip.gsm\"}]}"));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitEvent("\"cut\""));
  ASSERT_TRUE(WaitEvent("\"closed\""));
  std::string ul = ReadFile(s_clips + "/clip.ul");
  ASSERT_GT(ul.size(), 100000u);
  // The hour's wait, then the next session. The clock moves only once the
  // client has taken the close in: it counts the hour from its own close.
  ASSERT_TRUE(xvfb_tools::WaitFor([&] { return client_->GetSessionState() == 0; }, 60000));
  VsGetCVsProxyRegistrar()->MakeSureThreadsQueuesAllDone(5000);
  Tick(CQorPellam::kReconnectMs + 1);
  ASSERT_TRUE(WaitEvent("\"closed\"", 2));
  // Whole frames of 160 codes; the last partial frame is not written.
  EXPECT_TRUE(SameBytes(ReadFile(VoxPath(kClipA)), ReadFile(s_clips + "/ul.pcm").substr(0, ul.size() / 160 * 320)));
  struct stat st;
  EXPECT_NE(stat(VoxPath(kClipB).c_str(), &st), 0);  // GSM is not taken with a bandwidth
  std::vector<Event> requests;
  for (const Event &e : Events())
    if (e.Has("\"class\": 401"))
      requests.push_back(e);
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].Num("offset"), 0);
  EXPECT_EQ(requests[1].Num("offset"), 0);  // the next session starts over
  long expected = 0;
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Num("offset"), expected);
    EXPECT_EQ(requests[i].Num("count"), std::min<long>(50000, long(ul.size()) - expected));
    EXPECT_EQ(requests[i].Num("outstanding"), 1);
    expected += requests[i].Num("count");
  }
  EXPECT_EQ(expected, long(ul.size()));
  ASSERT_TRUE(xvfb_tools::WaitFor([&] { return !calls_.With("IQorAudioManager::NotifyAudioVoxAvailable").empty(); }, 60000));
  EXPECT_EQ(calls_.With("IQorAudioManager::NotifyVoxSettings")[0], "IQorAudioManager::NotifyVoxSettings(2,3,20,40)");
  // A play report starts a session at once and is sent there.
  _GUID a = CVsString((std::string("{") + kClipA + "}").c_str());
  pellam_->NotifyReportPlayed(a, 0, 0, 1);
  ASSERT_TRUE(WaitEvent("\"class\": 402"));
  for (const Event &e : Events())
    if (e.Has("\"class\": 402")) {
      EXPECT_TRUE(e.Has("\"counts\": [0, 0, 1]")) << e.line;
    }
  // The hello names the host as configured.
  EXPECT_TRUE(WaitEvent("\"host\": \"127.0.0.1:" + std::to_string(port_) + "\""));
}

// A GSM clip whose size is not a multiple of 33: the file is sox's decoding of
// the whole frames.
TEST_F(PellamService, GsmClipEqualsSoxWithoutItsPartialFrame) {
  MakeClips();
  QorSetIniString("settings:Bandwidth", "0", true);
  std::string gsm = ReadFile(s_clips + "/clip.gsm");
  ASSERT_GT(gsm.size(), 66u);
  size_t size = gsm.size() - 33 + 20;
  ASSERT_NO_FATAL_FAILURE(StartService(std::string("{\"clips\": [{\"id\": \"") + kClipB + "\", \"type\": 3, \"format\": 3, \"size\": " +
               std::to_string(size) + ", \"path\": \"" + s_clips + "/clip.gsm\"}]}"));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ASSERT_TRUE(WaitEvent("\"closed\"", 1));
  std::string pcm = ReadFile(s_clips + "/gsm.pcm");
  ASSERT_GE(pcm.size(), size / 33 * 320);
  EXPECT_TRUE(SameBytes(ReadFile(VoxPath(kClipB)), pcm.substr(0, size / 33 * 320)));
}

// A scripted service: each row's frames arrive in one write once the Hello is
// in; the client closes once with its goodbye.
TEST_F(PellamService, ScriptedOutOfTurnFramesEndTheSession) {
  struct Row {
    const char *name;
    const char *script;
  } rows[] = {
      {"Ready before Version", "[[[\"Ready\"], [\"Ping\"]]]"},
      {"Disconnect 200 and a Ping in one segment", "[[[\"Version\"]], [[\"Disconnect\", 200, \"BYE\"], [\"Ping\"]]]"},
  };
  bool first = true;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if (!first) {
      StopClient();
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      unlink((dir_ + "/port").c_str());
      unlink((dir_ + "/log").c_str());
    }
    first = false;
    ASSERT_NO_FATAL_FAILURE(StartService(std::string("{\"script\": ") + r.script + "}"));
    ASSERT_NO_FATAL_FAILURE(StartClient());
    ASSERT_TRUE(WaitEvent("\"closed\""));
    size_t opens = 0;
    for (const Event &e : Events())
      opens += e.Has("\"open\"");
    EXPECT_EQ(opens, 1u);
  }
}

}  // namespace
