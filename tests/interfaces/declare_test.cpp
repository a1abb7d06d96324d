// A component declares its interfaces and binds them to its thread through
// its registration chain; peers find its main interface by name.
#include "interfaces/vsdeclare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts live Playlist objects, raised in the constructor and lowered in the destructor, so each
// test can end by checking that every Playlist it made is gone.
std::atomic<int> g_alive{0};

// The test reaches each declared interface through an m_tDeclared member that has a register
// helper and a proxy, and it expects the last one declared, IQorPellam, to head m_pRegisterChain.
class Playlist : public CVsLifeTime, public IVsTimerSink, public IQorPellam {
 public:
  // Starts null; the test expects it to be set by construction alone.
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(Playlist, IVsReference)
  VS_DECLARE_INTERFACE(Playlist, IVsLifeTime)
  VS_DECLARE_INTERFACE(Playlist, IVsTimerSink)
  VS_DECLARE_INTERFACE(Playlist, IQorPellam)

 public:
  // One VS_DECLARED initializer is needed for each VS_DECLARE_INTERFACE line above.
  Playlist()
      : VS_DECLARED(Playlist, IVsReference), VS_DECLARED(Playlist, IVsLifeTime), VS_DECLARED(Playlist, IVsTimerSink),
        VS_DECLARED(Playlist, IQorPellam) {
    ++g_alive;
  }
  // Records the destroying thread so the test can check that the last release ran on the queue
  // thread.
  ~Playlist() override {
    m_destroyedOn = GetCurrentThreadId();
    --g_alive;
  }

  // Forwards to CVsLifeTime, which the test expects to answer every declared interface and to
  // refuse IQorCorvix.
  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // Phase 1 from NotifyPhase(1, true) is logged as "Init1" before the base class handles it.
  HRESULT Init(ELifeTimePhases phase) override {
    Note("Init" + std::to_string(phase));
    return CVsLifeTime::Init(phase);
  }
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason) override { return Note("Timer" + std::to_string(id)); }
  HRESULT NotifyReloadSettings() override { return Note("Reload"); }
  HRESULT NotifyKeepAliveDurationOkay(uint32_t) override { return S_OK; }
  HRESULT NotifyLinesActive(uint32_t count) override { return Note("Lines" + std::to_string(count)); }
  HRESULT NotifyReportPlayed(_GUID, uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT NotifyDisplayTextAd(_GUID) override { return S_OK; }

  // Takes the lock because the queue thread writes here while the test thread reads; the thread id
  // lets the test check that all four calls ran on the queue thread.
  HRESULT Note(const std::string &what) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(what);
    m_threads.push_back(GetCurrentThreadId());
    return S_OK;
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::vector<DWORD> m_threads;
  // Static and atomic because it is written by the destructor and read after the object is gone.
  static std::atomic<DWORD> m_destroyedOn;
};
std::atomic<DWORD> Playlist::m_destroyedOn{0};

}  // namespace

TEST(Declare, AComponentBindsThroughItsRegistrationChain) {
  CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
  // Zero means no queue thread could be made.
  DWORD thread = registrar->CreateCustomThreadQueue();
  ASSERT_NE(thread, 0u);
  Playlist *playlist = new Playlist();
  // The last declaration comes first in the chain.
  ASSERT_NE(playlist->m_pRegisterChain, nullptr);
  EXPECT_EQ(playlist->m_pRegisterChain, playlist->m_tDeclaredIQorPellam.GetRegisterHelper());
  // Binds the whole chain, headed by the IQorPellam helper, to the queue thread, with playlist as
  // the object behind the proxies.
  ASSERT_EQ(VsRegisterChain(playlist->m_pRegisterChain, nullptr, thread, playlist), S_OK);

  // Found by name in any letter case; the main interface's proxy answers.
  IQorPellam *peer = static_cast<IQorPellam *>(registrar->GetProxy("{a0fcf201-699d-41F3-a294-e97afe2c3b2c}"));
  // The mixed-case name still finds the proxy of the main interface.
  ASSERT_EQ(peer, playlist->m_tDeclaredIQorPellam.GetProxyInterface());
  peer->NotifyLinesActive(3);
  peer->NotifyReloadSettings();
  // The timer sink's proxy is bound to the same thread, under no name.
  playlist->m_tDeclaredIVsTimerSink.GetProxyInterface()->NotifyTimeEvent(9, IVsTimerSink::eTimeoutFired);
  // Phases reach the component through its lifetime proxy.
  EXPECT_TRUE(registrar->NotifyPhase(1, true));
  // Waits until the queue is drained, so all four calls have run before they are read; they are
  // expected in the order they were posted.
  registrar->MakeSureThreadsQueuesAllDone(10000);
  {
    std::lock_guard<std::mutex> g(playlist->m_lock);
    EXPECT_EQ(playlist->m_calls, (std::vector<std::string>{"Lines3", "Reload", "Timer9", "Init1"}));
    EXPECT_EQ(playlist->m_threads, std::vector<DWORD>(4, thread));
  }

  // QueryInterface on the component answers every declared interface.
  struct Case {
    const _GUID *iid;
    void *part;
  } cases[] = {
      {&IID_IUnknown, static_cast<IUnknown *>(static_cast<IVsReference *>(static_cast<CVsReference *>(playlist)))},
      {&IID_IVsReference, static_cast<IVsReference *>(static_cast<CVsReference *>(playlist))},
      {&IID_IVsLifeTime, static_cast<IVsLifeTime *>(playlist)},
      {&IID_IVsTimerSink, static_cast<IVsTimerSink *>(playlist)},
      {&IID_IQorPellam, static_cast<IQorPellam *>(playlist)},
      {&IID_IQorCorvix, nullptr},
  };
  // Each successful answer takes a reference, so it is dropped again to keep the count balanced.
  for (const Case &c : cases) {
    void *out = nullptr;
    HRESULT hr = playlist->QueryInterface(*c.iid, &out);
    EXPECT_EQ(hr, c.part ? S_OK : E_NOINTERFACE) << c.iid->Data1;
    EXPECT_EQ(out, c.part) << c.iid->Data1;
    if (out)
      playlist->Unreference();
  }

  // Only the main interface's helper changes the registrar when it unregisters.
  playlist->m_tDeclaredIVsTimerSink.GetRegisterHelper()->UnregisterProxy();
  // These helpers belong to interfaces with no name, so the name lookup below still finds the
  // peer.
  playlist->m_tDeclaredIVsLifeTime.GetRegisterHelper()->UnregisterProxy();
  playlist->m_tDeclaredIVsReference.GetRegisterHelper()->UnregisterProxy();
  EXPECT_EQ(registrar->GetProxy("{A0FCF201-699D-41f3-A294-E97AFE2C3B2C}"), peer);

  // Unregistered and let go by its creator, it is destroyed on its own thread.
  playlist->Unreference();
  // After the creator's reference is gone, unregistering the chain releases the rest, and the
  // drain below lets destruction finish on the queue thread.
  VsUnregisterChain(playlist->m_pRegisterChain);
  EXPECT_EQ(registrar->GetProxy("{A0FCF201-699D-41f3-A294-E97AFE2C3B2C}"), nullptr);
  registrar->MakeSureThreadsQueuesAllDone(10000);
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(Playlist::m_destroyedOn.load(), thread);
  registrar->TerminateThread(thread, 10000);
}

TEST(Declare, ARegistrationWithoutAnObjectFails) {
  Playlist *playlist = new Playlist();
  // A null object is refused; the test then checks that nothing was registered under the name.
  EXPECT_EQ(playlist->m_tDeclaredIQorPellam.GetRegisterHelper()->RegisterProxy(nullptr, 7, nullptr), E_INVALIDARG);
  // Neither a thread nor a window.
  EXPECT_EQ(playlist->m_tDeclaredIQorPellam.GetRegisterHelper()->RegisterProxy(nullptr, 0, playlist), E_INVALIDARG);
  EXPECT_EQ(VsGetCVsProxyRegistrar()->GetProxy(kVsRegistrationNameIQorPellam), nullptr);
  // Never bound, so this release alone must destroy it.
  playlist->Unreference();
  EXPECT_EQ(g_alive.load(), 0);
}
