// Reference counting, lifetime phases, locks and events.
#include "foundation/vslifetime.h"
#include "foundation/vsreference.h"

#include "portability/thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using fenwa_test::StartThread;

namespace {

// Counts destructor runs of both test classes; each test that checks it sets it to 0 first, so the
// expected values are per test.
int g_destroyed = 0;

// Bumps the shared counter when the last release deletes it, so a test can see exactly when, and
// how often, deletion happens.
class Counted : public CVsReference {
 public:
  ~Counted() override { ++g_destroyed; }
};

// Same as Counted but on the lifetime base, which answers more interface ids in QueryInterface.
class Component : public CVsLifeTime {
 public:
  ~Component() override { ++g_destroyed; }
};

// An interface id that neither test class answers, for the E_NOINTERFACE case.
const _GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Reference, CountsAndDeletesOnceOnTheLastRelease) {
  g_destroyed = 0;
  Counted *object = new Counted();
  // A new object starts with one reference, the creator's; Reference and AddRef both add one and
  // return the new count, while Unreference and Release return the count after the drop.
  EXPECT_EQ(object->GetReferenceCount(), 1);
  EXPECT_EQ(object->Reference(), 2);
  EXPECT_EQ(object->AddRef(), 3u);
  EXPECT_EQ(object->Unreference(), 2);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  // The drop from 1 to 0 is the one that deletes, and it does so once: the counter goes from 0 to
  // 1.
  EXPECT_EQ(object->Unreference(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(Reference, CountsFromManyThreads) {
  g_destroyed = 0;
  Counted *object = new Counted();
  std::vector<HANDLE> threads;
  for (int t = 0; t < 4; ++t)
    threads.push_back(StartThread([object] {
      // Each thread only takes and drops references in pairs while the creator's reference is
      // held, so the count never reaches 0 during the run and must be 1 afterwards.
      for (int i = 0; i < 10000; ++i) {
        object->Reference();
        object->Unreference();
      }
    }));
  for (HANDLE h : threads)
    WaitForSingleObject(h, INFINITE);
  EXPECT_EQ(object->GetReferenceCount(), 1);
  EXPECT_EQ(g_destroyed, 0);
  object->Unreference();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(Reference, QueryInterface) {
  g_destroyed = 0;
  Component *component = new Component();
  struct Case {
    const char *name;
    const _GUID *iid;
    HRESULT result;
    void *expected;
  } cases[] = {
      {"IUnknown", &IID_IUnknown, S_OK, nullptr},
      {"IVsReference", &IID_IVsReference, S_OK,
       static_cast<IVsReference *>(static_cast<IVsLifeTime *>(component))},
      {"IVsLifeTime", &IID_IVsLifeTime, S_OK, static_cast<IVsLifeTime *>(component)},
      {"other", &kOther, E_NOINTERFACE, nullptr},
  };
  // A successful query adds one reference, which the loop drops again; a refused one leaves the
  // out pointer null and the count unchanged. A null expected pointer means the returned address
  // is not compared.
  for (const Case &c : cases) {
    void *out = nullptr;
    LONG before = component->GetReferenceCount();
    EXPECT_EQ(component->QueryInterface(*c.iid, &out), c.result) << c.name;
    if (c.result == S_OK) {
      EXPECT_NE(out, nullptr) << c.name;
      if (c.expected) {
        EXPECT_EQ(out, c.expected) << c.name;
      }
      EXPECT_EQ(component->GetReferenceCount(), before + 1) << c.name;
      component->Unreference();
    } else {
      EXPECT_EQ(out, nullptr) << c.name;
      EXPECT_EQ(component->GetReferenceCount(), before) << c.name;
    }
  }
  // A null out pointer is refused and counts nothing.
  EXPECT_EQ(component->QueryInterface(IID_IUnknown, nullptr), E_NOINTERFACE);
  // Back to the creator's single reference, because every successful query was balanced above.
  EXPECT_EQ(component->GetReferenceCount(), 1);
  // A plain object answers only IUnknown, with itself.
  Counted *plain = new Counted();
  void *out = nullptr;
  EXPECT_EQ(plain->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown *>(static_cast<IVsReference *>(plain)));
  EXPECT_EQ(plain->QueryInterface(IID_IVsReference, &out), E_NOINTERFACE);
  // The first drop balances the IUnknown query and the second is the creator's, so it deletes the
  // object.
  plain->Unreference();
  plain->Unreference();
  component->Unreference();
  // Two: the plain object here and the component just released.
  EXPECT_EQ(g_destroyed, 2);
}

std::vector<std::pair<CVsLifeTime *, int>> *g_phases;
TEST(LifeTime, DefaultsAcknowledgeEachPhase) {
  std::vector<std::pair<CVsLifeTime *, int>> phases;
  g_phases = &phases;
  // The handler is a lambda that captures nothing, so it reaches the test's vector through the
  // global. It is cleared after the calls so later tests are not recorded; each default phase
  // method reports the component and phase, then returns S_OK.
  CVsLifeTime::SetPhaseNotifiedHandler(
      [](CVsLifeTime *c, IVsLifeTime::ELifeTimePhases p) { g_phases->push_back({c, p}); });
  Component *component = new Component();
  EXPECT_EQ(component->Init(1), S_OK);
  EXPECT_EQ(component->Done(5), S_OK);
  EXPECT_EQ(component->Custom(9), S_OK);
  CVsLifeTime::SetPhaseNotifiedHandler(nullptr);
  std::vector<std::pair<CVsLifeTime *, int>> expected = {{component, 1}, {component, 5}, {component, 9}};
  EXPECT_EQ(phases, expected);
  component->Unreference();
}

TEST(Locks, RecursiveForTheHolderExclusiveAcrossThreads) {
  CVsLock lock;
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.GetLockCount(), 2);
  std::atomic<bool> got{false};
  HANDLE other = StartThread([&] {
    CVsSafeLock hold(&lock);
    got = true;
  });
  // Held twice by this thread, so the other thread stays blocked until the second Unlock; the 30
  // ms waits only show that it has not got the lock yet.
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT);
  lock.Unlock();
  EXPECT_EQ(WaitForSingleObject(other, 30), WAIT_TIMEOUT);
  lock.Unlock();
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(got.load());
  EXPECT_EQ(lock.GetLockCount(), 0);
  {
    CVsSafeLock none(nullptr);  // nothing to do, nothing to crash
    CVsSafeLock early(&lock);
    EXPECT_EQ(lock.GetLockCount(), 1);
    // The second Unlock on the guard changes nothing, and the guard's destructor must not unlock
    // again, which is checked after the scope ends.
    early.Unlock();
    early.Unlock();
    EXPECT_EQ(lock.GetLockCount(), 0);
  }
  EXPECT_EQ(lock.GetLockCount(), 0);
}

TEST(Events, WaitBeforeCreateAndAfterSetAndReset) {
  CVsEvent *event = new CVsEvent();
  // Wait gives -1 when no handle exists, 1 on timeout and 0 when the event is signalled. A
  // manual-reset event stays signalled across repeated waits until it is reset.
  EXPECT_EQ(event->Wait(0), -1);
  ASSERT_TRUE(event->Create());
  EXPECT_EQ(event->Wait(0), 1);
  SetEvent(event->GetHandle());
  EXPECT_EQ(event->Wait(0), 0);
  EXPECT_EQ(event->Wait(0), 0);
  EXPECT_EQ(event->Wait(INFINITE), 0);
  ResetEvent(event->GetHandle());
  EXPECT_EQ(event->Wait(10), 1);
  event->Destroy();
  EXPECT_EQ(event->Wait(0), -1);
  event->Unreference();
}

}  // namespace
