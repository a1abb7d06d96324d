// A stand-in for a component's connection-sink proxy: every call is carried
// as a work message to the owner's queue thread and recorded there.
#pragma once

#include "foundation/vsthread.h"
#include "net/vsconnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One sink call as the owner saw it. `other` holds the listening id for eAccept and the socket for
// eAdopt; `data` holds payload bytes or, for eAccept, the handed-over socket as decimal text.
struct SinkEvent {
  enum Kind { eListening, eConnection, eAccept, eData, ePacket, eSendReady, eClose, eAdopt } kind = eListening;
  uint32_t id = 0;
  uint32_t other = 0;  // listening id, socket
  CVsIPAddress address;
  std::string data;
  // Set by RecordingOwner::Add to the thread that recorded the event, so tests can check that
  // every call ran on the owner's thread.
  DWORD thread = 0;
};

// What the owner component does with each call, on its own thread.
class RecordingOwner {
 public:
  // A reaction runs on the owner's thread while its guard lives. The guard's
  // end waits out a reaction already running, so what the reaction captured
  // may go right after it (declare the guard after those captures).
  class Reaction {
   public:
    explicit Reaction(RecordingOwner *owner) : m_owner(owner) {}
    // Moving empties the source, so only the last guard clears the reaction.
    Reaction(Reaction &&o) noexcept : m_owner(o.m_owner) { o.m_owner = nullptr; }
    Reaction(const Reaction &) = delete;
    Reaction &operator=(const Reaction &) = delete;
    // Taking m_reactLock blocks while Add is running the reaction. Once this returns, no reaction
    // is running and none can start.
    ~Reaction() {
      if (m_owner) {
        std::lock_guard<std::mutex> g(m_owner->m_reactLock);
        m_owner->m_react = nullptr;
      }
    }

   private:
    RecordingOwner *m_owner;
  };
  [[nodiscard]] Reaction React(std::function<void(const SinkEvent &)> fn) {
    std::lock_guard<std::mutex> g(m_reactLock);
    m_react = std::move(fn);
    return Reaction(this);
  }

  // Runs on the owner's thread from Stub::DoWork. The reaction sees the event before it is
  // recorded and waiters are woken, so whatever it queues in response, such as a Write, is already
  // queued when a waiting test wakes.
  void Add(SinkEvent e) {
    e.thread = GetCurrentThreadId();
    {
      std::lock_guard<std::mutex> r(m_reactLock);
      if (m_react)
        m_react(e);
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(std::move(e));
    m_cond.notify_all();
  }
  // Waits until pred holds on the events (at most ms); returns it.
  bool WaitFor(const std::function<bool(const std::vector<SinkEvent> &)> &pred, int ms = 5000) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(m_events); });
  }
  std::vector<SinkEvent> Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  // An id of 0 counts that kind for every id, so events whose own id is 0 cannot be counted apart
  // from the rest.
  size_t Count(SinkEvent::Kind kind, uint32_t id = 0) {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (auto &e : m_events)
      if (e.kind == kind && (id == 0 || e.id == id))
        ++n;
    return n;
  }
  // Counts the same way as Count, rechecked under m_lock on each notify from Add. Returns false if
  // n is not reached within ms milliseconds.
  bool WaitCount(SinkEvent::Kind kind, uint32_t id, size_t n, int ms = 5000) {
    return WaitFor(
        [&](const std::vector<SinkEvent> &ev) {
          size_t c = 0;
          for (auto &e : ev)
            if (e.kind == kind && (id == 0 || e.id == id))
              ++c;
          return c >= n;
        },
        ms);
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::vector<SinkEvent> m_events;
  std::mutex m_reactLock;
  std::function<void(const SinkEvent &)> m_react;
};

inline SinkEvent Ev(SinkEvent::Kind kind, uint32_t id) {
  SinkEvent e;
  e.kind = kind;
  e.id = id;
  return e;
}

class TestProxySink final : public IVsConnectionSink {
 public:
  TestProxySink(RecordingOwner *owner, DWORD ownerThread) : m_owner(owner), m_thread(ownerThread) {}

  // The server needs only the counting members; no other interface is offered.
  HRESULT QueryInterface(const _GUID &, void **out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(Reference()); }
  ULONG Release() override { return ULONG(Unreference()); }
  // The count starts at 1 for the test's own reference. SelfDelete frees nothing, so the test
  // deletes the sink itself and can use Refs() to see references the server left behind.
  LONG Reference() override { return ++m_refs; }
  LONG Unreference() override { return --m_refs; }
  LONG SelfDelete() override { return 0; }
  LONG DebugReference(const char *, int) override { return 0; }
  LONG DebugUnreference(const char *, int) override { return 0; }
  LONG Refs() const { return m_refs.load(); }

  void OnListening(uint32_t id) override { Send(Ev(SinkEvent::eListening, id)); }
  void OnConnection(uint32_t id) override { Send(Ev(SinkEvent::eConnection, id)); }
  void OnAccept(uint32_t newId, uint32_t listenId, CVsIPAddress peer, uint32_t socket) override {
    SinkEvent e = Ev(SinkEvent::eAccept, newId);
    e.other = listenId;
    e.address = peer;
    // Going through int32_t turns the value 0xFFFFFFFF into the text "-1", which is what the
    // kept-stream case expects.
    e.data = std::to_string(int32_t(socket));
    Send(e);
  }
  void OnDataArrived(uint32_t id, uint8_t *data, uint32_t length) override {
    SinkEvent e = Ev(SinkEvent::eData, id);
    // The handler takes the buffer: it copies the bytes and frees them with delete[], so whoever
    // delivers data must allocate it with new[].
    e.data.assign(reinterpret_cast<char *>(data), length);
    delete[] data;
    Send(e);
  }
  void OnPacketArrivedFrom(uint32_t id, CVsIPAddress sender, uint8_t *data, uint32_t length) override {
    SinkEvent e = Ev(SinkEvent::ePacket, id);
    e.address = sender;
    e.data.assign(reinterpret_cast<char *>(data), length);
    delete[] data;
    Send(e);
  }
  void OnDataSendReady(uint32_t id) override { Send(Ev(SinkEvent::eSendReady, id)); }
  void OnClose(uint32_t id) override { Send(Ev(SinkEvent::eClose, id)); }
  void OnAdoptSocket(uint32_t id, uint32_t socket) override {
    SinkEvent e = Ev(SinkEvent::eAdopt, id);
    e.other = socket;
    Send(e);
  }

 private:
  // Carries one event to the owner's queue thread. Whichever of DoWork or Discard runs deletes the
  // stub.
  struct Stub final : IVsStub {
    SinkEvent event;
    RecordingOwner *owner;
    HRESULT DoWork(void *) override {
      owner->Add(std::move(event));
      delete this;
      return 0;
    }
    void Discard() override { delete this; }
  };
  void Send(SinkEvent e) {
    auto *stub = new Stub;
    stub->event = std::move(e);
    stub->owner = m_owner;
    // The stub is cast to IVsStub* before becoming a WPARAM, so a receiver reading that base type
    // gets the right address. If the post fails, nothing will ever run the stub, so it is freed
    // here and the test is marked failed instead of waiting out a timeout.
    if (!PostThreadMessage(m_thread, VsGetWorkMessage(), reinterpret_cast<WPARAM>(static_cast<IVsStub *>(stub)), 0)) {
      ADD_FAILURE() << "sink call could not reach the owner's thread";
      delete stub;
    }
  }
  RecordingOwner *m_owner;
  DWORD m_thread;
  std::atomic<LONG> m_refs{1};
};
