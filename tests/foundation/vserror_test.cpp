/*
 * Exercises the per-thread error stack that VsNewErrorStackElement fills: a failure push (first
 * argument true) starts a new stack, while a context push with result -1 copies the result and
 * severity of the element below it. Sinks added with VsInternalAddErrorSink hear each push, each
 * purge and each debug text in order, and VsErrorSinkProcessExit releases them. Message texts come
 * from the module tables reached through the STVsErrorModuleAccess that SetUp installs. Later
 * tests check the byte form that Marshal and Unmarshal produce and read, the length limit on the
 * sink registry location, and how sink paths are stored in and removed from the registry.
 */
#include "foundation/vserror.h"

#include "foundation/vsstring.h"
#include "foundation/vssystem.h"
#include "portability/registry.h"
#include "portability/sync.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A sink that writes down what it is told.
class RecordingSink final : public IVsErrorSink {
 public:
  // Each notification is appended as one short text, so a test can check the whole ordered
  // sequence with a single vector comparison.
  std::vector<std::string> events;
  // Points at a flag the test owns; Release sets it instead of deleting, so the test can still
  // read events afterwards and deletes the sink itself.
  bool *released;
  explicit RecordingSink(bool *releasedFlag) : released(releasedFlag) {}
  void Release() override { *released = true; }
  void NotifyPurge(const CVsErrorStack *stack) override {
    // Records the count the stack still has when the purge is announced, for example "purge 2"
    // after a failure and one context push.
    events.push_back("purge " + std::to_string(stack->GetStackCount()));
  }
  void NotifyNewElement(const CVsErrorStack::STVsErrorStackElement *e) override {
    // A push without text is recorded as "(null)", so it still leaves a visible event.
    events.push_back("new " + std::string(e->m_pszText ? e->m_pszText : "(null)"));
  }
  void NotifyDebugText(const char *text, const char *file, uint32_t line) override {
    // Produces texts such as "debug hello x.cpp:7", combining text, file and line.
    events.push_back("debug " + std::string(text) + " " + file + ":" + std::to_string(line));
  }
  void NotifyDebugText(const wchar_t *text, const wchar_t *, uint32_t line) override {
    events.push_back("wdebug " + std::to_string(wcslen(text)) + " " + std::to_string(line));
  }
};

// Two stand-in modules: one with its own tables, and the utility module.
struct FakeModules {
  // Maps results to text ids; the last row is all zero, like the end row of ownTexts.
  static const STVsModuleHResult ownCodes[];
  static const STVsModuleString ownTexts[];
  // These module pointers are only compared by Codes and Texts, never dereferenced, so fixed
  // addresses are enough to tell the two modules apart.
  static CVsModuleBase *own() { return reinterpret_cast<CVsModuleBase *>(0x1000); }
  static CVsModuleBase *utils() { return reinterpret_cast<CVsModuleBase *>(0x2000); }
  // Any module other than the two known ones gets no table, which is why a push whose module is
  // null uses only the utility tables.
  static const STVsModuleHResult *Codes(CVsModuleBase *m) {
    return m == own() ? ownCodes : m == utils() ? VsGetCVsUtilsModuleHRESULTMap() : nullptr;
  }
  static const STVsModuleString *Texts(CVsModuleBase *m) {
    return m == own() ? ownTexts : m == utils() ? VsGetCVsUtilsModuleStringMap() : nullptr;
  }
  // Returns a new copy on each call; the tests expect it in m_pszInstanceName as "fenwa-test".
  static char *Instance() { return VsStrDup("fenwa-test"); }
};
// 0x80004005 is used by the "own table first" case and 0x80040001 by the "own table only" case in
// MessageTextsComeFromTheModuleTables.
const STVsModuleHResult FakeModules::ownCodes[] = {{static_cast<HRESULT>(0x80040001u), 7},
                                                   {static_cast<HRESULT>(0x80004005u), 8},
                                                   {0, 0}};
const STVsModuleString FakeModules::ownTexts[] = {{7, "own seven"}, {8, "own fail"}, {0, nullptr}};
// The order of the callbacks is codes lookup, texts lookup, utility module getter, instance name.
const STVsErrorModuleAccess kAccess = {FakeModules::Codes, FakeModules::Texts, FakeModules::utils,
                                       FakeModules::Instance};

class ErrorStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any push; without it nothing is recorded, as ErrorStackNoSlotTest shows.
    VsErrorStackProcessEntry();
    VsInternalSetErrorModuleAccess(&kAccess);
  }
  void TearDown() override {
    // Removes the stack, the sinks and the module layer, so each test starts from a thread with no
    // stack.
    VsErrorStackProcessExit();
    VsErrorSinkProcessExit();
    VsInternalSetErrorModuleAccess(nullptr);
  }
};

// A context push with nothing below it gets result 0 and severity 1, the same values
// VsGetLastResult and VsGetLastSeverity give for a thread without a stack.
TEST_F(ErrorStackTest, ContextPushOnEmptyStackTakesTheDummyValues) {
  VsNewErrorStackElement(false, -1, "context", 0, nullptr, nullptr, 0);
  CVsErrorStack *stack = VsGetThreadErrorStack();
  ASSERT_NE(stack, nullptr);
  ASSERT_EQ(stack->GetStackCount(), 1u);
  EXPECT_EQ((*stack)[0].m_hResult, 0);
  EXPECT_EQ((*stack)[0].m_eSeverity, 1u);
  // Indexing past the last element does not fault: it returns the shared static dummy element,
  // both for an index equal to the count and for the largest index.
  EXPECT_EQ(&(*stack)[1], &CVsErrorStack::m_stDummy) << "an index equal to the count gives the dummy";
  EXPECT_EQ(&(*stack)[0xFFFFFFFFu], &CVsErrorStack::m_stDummy);
}

TEST_F(ErrorStackTest, FailureThenContextKeepsResultAndSeverity) {
  VsNewErrorStackElement(true, E_FAIL, "open failed", 6, nullptr, "file.cpp", 42);
  // With false and -1 this element takes E_FAIL and severity 6 from the element below, but not its
  // file name.
  VsNewErrorStackElement(false, -1, "while loading", 0, nullptr, nullptr, 0);
  CVsErrorStack *stack = VsGetThreadErrorStack();
  ASSERT_EQ(stack->GetStackCount(), 2u);
  const CVsErrorStack::STVsErrorStackElement &first = (*stack)[0], &second = (*stack)[1];
  EXPECT_STREQ(first.m_pszText, "open failed");
  EXPECT_STREQ(first.m_pszFile, "file.cpp");
  EXPECT_EQ(first.m_nLine, 42u);
  EXPECT_EQ(second.m_hResult, E_FAIL);
  EXPECT_EQ(second.m_eSeverity, 6u);
  EXPECT_EQ(second.m_pszFile, nullptr);
  EXPECT_EQ(VsGetLastResult(), E_FAIL);
  EXPECT_EQ(VsGetLastSeverity(), 6u);
  // Every element is stamped with thread id, process id, the stack serial and the instance name
  // that kAccess supplies.
  EXPECT_EQ(first.m_nThreadId, GetCurrentThreadId());
  EXPECT_EQ(first.m_nProcessId, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(first.m_nStackSerial, stack->GetSerial());
  EXPECT_STREQ(first.m_pszInstanceName, "fenwa-test");
  SYSTEMTIME now;
  GetLocalTime(&now);
  // Only the year is compared, so the check does not depend on how much time passes between the
  // push and GetLocalTime.
  EXPECT_EQ(first.m_stTime.wYear, now.wYear);
  // A new failure starts a new story.
  VsNewErrorStackElement(true, E_INVALIDARG, "bad", 6, nullptr, nullptr, 0);
  // The earlier two elements were purged, leaving only the new failure.
  EXPECT_EQ(stack->GetStackCount(), 1u);
}

// A null expected message means no message text at all, while an empty string means a message that
// exists but is empty; the loop checks the two differently.
TEST_F(ErrorStackTest, MessageTextsComeFromTheModuleTables) {
  struct Case {
    const char *name;
    HRESULT result;
    CVsModuleBase *module;
    const char *message;  // null: no message text
  } cases[] = {
      {"utility text", static_cast<HRESULT>(0x80070057u), nullptr,
       "E_INVALIDARG. Detected internal failure. An invalid argument was detected as being passed to a "
       "function."},
      {"own table first", static_cast<HRESULT>(0x80004005u), FakeModules::own(), "own fail"},
      {"own table only", static_cast<HRESULT>(0x80040001u), FakeModules::own(), "own seven"},
      {"falls back to utility", static_cast<HRESULT>(0x83980002u), FakeModules::own(),
       "E_VS_OBJECT_NOT_READY. Detected internal failure. An attempt to call a method on an object was "
       "made using a method that was not available yet. Standard recovery attempted."},
      {"unknown Win32 error gets the system text", static_cast<HRESULT>(0x80070005u), nullptr, ""},
      {"unknown other facility", static_cast<HRESULT>(0x80040002u), FakeModules::own(), nullptr},
  };
  for (const Case &c : cases) {
    // Each case pushes a failure, which replaces the previous case's stack, so element 0 always
    // belongs to this case.
    VsNewErrorStackElement(true, c.result, c.name, 6, c.module, nullptr, 0);
    const CVsErrorStack::STVsErrorStackElement &e = (*VsGetThreadErrorStack())[0];
    if (c.message == nullptr)
      EXPECT_EQ(e.m_pszMessage, nullptr) << c.name;
    else
      EXPECT_STREQ(e.m_pszMessage, c.message) << c.name;
  }
}

TEST_F(ErrorStackTest, WithoutModuleLayerTheUtilityTablesAnswer) {
  // With no module layer the utility tables are looked up directly and no instance name is filled
  // in.
  VsInternalSetErrorModuleAccess(nullptr);
  VsNewErrorStackElement(true, static_cast<HRESULT>(0x830a0004u), "times", 6, nullptr, nullptr, 0);
  const CVsErrorStack::STVsErrorStackElement &e = (*VsGetThreadErrorStack())[0];
  EXPECT_STREQ(e.m_pszMessage, "Can not obtain file times.");
  EXPECT_EQ(e.m_pszInstanceName, nullptr);
  // A module layer that has no utility module yet finds nothing there.
  const STVsErrorModuleAccess noUtils = {FakeModules::Codes, FakeModules::Texts,
                                         [] { return static_cast<CVsModuleBase *>(nullptr); }, nullptr};
  // This layer answers the utility module lookup with null and has no instance callback, so the
  // same result now gets no message.
  VsInternalSetErrorModuleAccess(&noUtils);
  VsNewErrorStackElement(true, static_cast<HRESULT>(0x830a0004u), "times", 6, nullptr, nullptr, 0);
  EXPECT_EQ((*VsGetThreadErrorStack())[0].m_pszMessage, nullptr);
}

// The worker thread starts without a stack, so it reads result 0 and severity 1; its push reaches
// the shared sink and its stack is purged when the thread ends, while the main thread keeps
// E_FAIL.
TEST_F(ErrorStackTest, StacksBelongToTheirThread) {
  VsNewErrorStackElement(true, E_FAIL, "main", 6, nullptr, nullptr, 0);
  bool released = false;
  RecordingSink *sink = new RecordingSink(&released);
  VsInternalAddErrorSink(sink);
  // Starting values that differ from the expected ones show that the worker actually wrote them.
  HRESULT seen = 1;
  uint32_t severity = 0;
  std::thread other([&] {
    seen = VsGetLastResult();
    severity = VsGetLastSeverity();
    VsNewErrorStackElement(true, E_INVALIDARG, "worker", 6, nullptr, nullptr, 0);
    // The thread ends without VsErrorStackThreadEnd: its story still reaches the sinks.
  });
  other.join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(severity, 1u);
  EXPECT_EQ(VsGetLastResult(), E_FAIL);
  // "purge 1" comes from the worker's one-element stack being purged as the thread finishes.
  std::vector<std::string> expected = {"new worker", "purge 1"};
  EXPECT_EQ(sink->events, expected);
  // Calls Release on every sink, which sets the flag; deleting the sink is left to the test.
  VsErrorSinkProcessExit();
  EXPECT_TRUE(released);
  delete sink;
}

// Trace: "one" is announced, "two" is a context push, the failure "three" first purges the
// two-element stack, then the debug texts follow, and VsErrorStackThreadEnd purges the last
// element.
TEST_F(ErrorStackTest, SinksHearPushesPurgesAndDebugText) {
  bool released = false;
  RecordingSink *sink = new RecordingSink(&released);
  VsInternalAddErrorSink(sink);
  // Adding a sink sets this global flag.
  EXPECT_TRUE(g_bHasLoadedErrorSink);
  VsPurgeErrorStack();  // no stack yet: nothing to tell
  VsNewErrorStackElement(true, E_FAIL, "one", 6, nullptr, nullptr, 0);
  VsNewErrorStackElement(false, -1, "two", 0, nullptr, nullptr, 0);
  VsNewErrorStackElement(true, E_FAIL, "three", 6, nullptr, nullptr, 0);
  EXPECT_EQ(VsOutputDebug("hello", "x.cpp", 7), 0);
  // The CVsString overload is recorded exactly like the plain text overload.
  EXPECT_EQ(VsOutputDebug(CVsString("str"), "y.cpp", 8), 0);
  EXPECT_EQ(VsOutputDebug(L"wide", L"z.cpp", 9), 0);
  VsErrorStackThreadEnd();
  std::vector<std::string> expected = {"new one",           "new two",       "purge 2", "new three",
                                       "debug hello x.cpp:7", "debug str y.cpp:8", "wdebug 4 9", "purge 1"};
  EXPECT_EQ(sink->events, expected);
  VsErrorSinkProcessExit();
  EXPECT_TRUE(released);
  delete sink;
}

// EXPECT_EXIT runs the block in a child; _exit reports 0 only if the debug call still returned 0,
// the sink heard nothing and the stack was still recorded, and VsErrorSinkProcessEntry is also
// called after the switch.
TEST_F(ErrorStackTest, DisabledNotificationsReachNoSink) {
  // The switch is process-wide and final, so it runs in a child process.
  EXPECT_EXIT(
      {
        bool released = false;
        RecordingSink *sink = new RecordingSink(&released);
        VsInternalAddErrorSink(sink);
        VsDisableAllErrorNotifications();
        int rc = VsOutputDebug("hidden", "a.cpp", 1);
        VsNewErrorStackElement(true, E_FAIL, "quiet", 6, nullptr, nullptr, 0);
        VsPurgeErrorStack();
        bool recorded = VsGetThreadErrorStack() != nullptr;
        VsErrorSinkProcessEntry();
        _exit(rc == 0 && sink->events.empty() && recorded ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Shows what VsAdoptThreadErrorStack does with the stack it is given and with the stack the thread
// already has.
TEST_F(ErrorStackTest, AdoptingStacks) {
  VsNewErrorStackElement(true, E_FAIL, "kept", 6, nullptr, nullptr, 0);
  CVsErrorStack *own = VsGetThreadErrorStack();
  // Giving the thread its own stack changes nothing (no delete, no purge).
  VsAdoptThreadErrorStack(own);
  EXPECT_EQ(VsGetThreadErrorStack(), own);
  VsNewErrorStackElement(false, -1, "still usable", 0, nullptr, nullptr, 0);
  EXPECT_EQ(own->GetStackCount(), 2u);

  // Without an argument the current stack is detached and returned; the thread then has none, and
  // the next VsGetThreadErrorStack creates a new one with a different serial.
  CVsErrorStack *taken = VsAdoptThreadErrorStack();
  EXPECT_EQ(taken, own);
  EXPECT_EQ(VsGetLastResult(), 0) << "the thread has no stack after giving it away";
  CVsErrorStack *fresh = VsGetThreadErrorStack();
  EXPECT_NE(fresh->GetSerial(), taken->GetSerial());

  // The old stack comes back with its E_FAIL element.
  VsAdoptThreadErrorStack(taken);  // the fresh stack is deleted, the old one is back
  EXPECT_EQ(VsGetThreadErrorStack(), taken);
  EXPECT_EQ(VsGetLastResult(), E_FAIL);
  // Adopting null leaves the thread without a stack, so severity reads 1 again.
  VsAdoptThreadErrorStack(nullptr);
  EXPECT_EQ(VsGetLastSeverity(), 1u);
}

// A thread made by CreateThread that ends through _VsInternalExitThread has its two-element stack
// purged to the sinks on the way out.
TEST_F(ErrorStackTest, LibraryThreadEndHandsItsStoryToTheSinks) {
  bool released = false;
  RecordingSink *sink = new RecordingSink(&released);
  VsInternalAddErrorSink(sink);
  struct Worker {
    static DWORD Run(void *) {
      VsNewErrorStackElement(true, E_FAIL, "worker", 6, nullptr, nullptr, 0);
      VsNewErrorStackElement(false, -1, "context", 0, nullptr, nullptr, 0);
      // Ends the thread with exit code 7 instead of returning from Run.
      _VsInternalExitThread(7);
    }
  };
  HANDLE thread = CreateThread(nullptr, 0, Worker::Run, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Waits up to 10 seconds; 0 is the signalled result.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), 0u);
  CloseHandle(thread);
  std::vector<std::string> expected = {"new worker", "new context", "purge 2"};
  EXPECT_EQ(sink->events, expected);
  VsErrorSinkProcessExit();
  delete sink;
}

// No fixture, so VsErrorStackProcessEntry has not run: the push is dropped, queries give 0 and 1,
// and purge and thread end do nothing.
TEST(ErrorStackNoSlotTest, WithoutTheSlotNothingIsRecorded) {
  VsNewErrorStackElement(true, E_FAIL, "nowhere", 6, nullptr, nullptr, 0);
  EXPECT_EQ(VsGetThreadErrorStack(), nullptr);
  EXPECT_EQ(VsGetLastResult(), 0);
  EXPECT_EQ(VsGetLastSeverity(), 1u);
  VsPurgeErrorStack();
  VsErrorStackThreadEnd();
}

// ---- Marshalled form ---------------------------------------------------------

std::vector<unsigned char> MarshalStack(const CVsErrorStack &stack) {
  // GetMarshalCount sizes the buffer exactly; Marshal returns the end of what it wrote, which must
  // be the end of the buffer.
  std::vector<unsigned char> bytes(stack.GetMarshalCount());
  unsigned char *end = stack.Marshal(bytes.data());
  EXPECT_EQ(static_cast<size_t>(end - bytes.data()), bytes.size());
  return bytes;
}

TEST_F(ErrorStackTest, MarshalRoundTripAndTruncation) {
  // 5000 characters check that long texts are carried whole.
  std::string longText(5000, 'x');
  VsNewErrorStackElement(true, E_FAIL, longText.c_str(), 6, nullptr, "src/a.cpp", 12);
  // An element with no text, whose null must stay null after the round trip.
  VsNewErrorStackElement(false, static_cast<HRESULT>(0x80070057u), nullptr, 7, nullptr, nullptr, 0);
  // UTF-8 text and an empty, non-null file name; the comparison below keeps empty and null apart.
  VsNewErrorStackElement(false, -1, "caf\xc3\xa9", 0, nullptr, "", 99);
  const CVsErrorStack &original = *VsGetThreadErrorStack();
  std::vector<unsigned char> bytes = MarshalStack(original);

  CVsErrorStack copy;
  const unsigned char *end = copy.Unmarshal(bytes.data(), bytes.size());
  ASSERT_EQ(end, bytes.data() + bytes.size());
  ASSERT_EQ(copy.GetStackCount(), 3u);
  EXPECT_EQ(copy.GetSerial(), original.GetSerial());
  EXPECT_EQ(copy.GetThreadId(), original.GetThreadId());
  // Two texts are the same when both are null, or both are non-null with equal bytes.
  auto same = [](const char *a, const char *b) { return (a == nullptr) == (b == nullptr) && (!a || !strcmp(a, b)); };
  for (uint32_t i = 0; i < 3; ++i) {
    const CVsErrorStack::STVsErrorStackElement &a = original[i], &b = copy[i];
    SCOPED_TRACE("element " + std::to_string(i));
    EXPECT_EQ(a.m_hResult, b.m_hResult);
    EXPECT_EQ(a.m_eSeverity, b.m_eSeverity);
    EXPECT_TRUE(same(a.m_pszText, b.m_pszText));
    EXPECT_TRUE(same(a.m_pszMessage, b.m_pszMessage));
    EXPECT_TRUE(same(a.m_pszInstanceName, b.m_pszInstanceName));
    EXPECT_TRUE(same(a.m_pszFile, b.m_pszFile));
    EXPECT_EQ(a.m_nLine, b.m_nLine);
    EXPECT_EQ(a.m_nThreadId, b.m_nThreadId);
    EXPECT_EQ(a.m_nProcessId, b.m_nProcessId);
    EXPECT_EQ(a.m_nStackSerial, b.m_nStackSerial);
    // Times are compared byte for byte.
    EXPECT_EQ(memcmp(&a.m_stTime, &b.m_stTime, sizeof a.m_stTime), 0);
  }
  // Every shorter buffer is refused, read only within its bounds and leaves an empty stack.
  for (size_t length = 0; length < bytes.size(); ++length) {
    // Each prefix from 0 bytes up to one byte short of the whole.
    std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<long>(length));
    CVsErrorStack partial;
    ASSERT_EQ(partial.Unmarshal(cut.data(), cut.size()), nullptr) << "length " << length;
    ASSERT_EQ(partial.GetStackCount(), 0u) << "length " << length;
  }
}

TEST(ErrorMarshalTest, HostileAndWideInput) {
  // One element, hand-built: result, width, texts, severity, the fixed tail.
  auto put32 = [](std::vector<unsigned char> &b, uint32_t v) {
    unsigned char raw[4];
    memcpy(raw, &v, 4);
    b.insert(b.end(), raw, raw + 4);
  };
  // Element count followed by three 32-bit values; the test checks only the third, which comes
  // back as GetSerial (7).
  auto head = [&](uint32_t count) {
    std::vector<unsigned char> b;
    put32(b, count);
    put32(b, 5);
    put32(b, 6);
    put32(b, 7);
    return b;
  };
  // Four 32-bit values and 16 zero bytes; the first value comes back as m_nLine, 10.
  auto tail = [&](std::vector<unsigned char> &b) {
    for (uint32_t v : {10u, 11u, 12u, 13u})
      put32(b, v);
    b.insert(b.end(), 16, 0);
  };
  // Wide texts become UTF-8.
  std::vector<unsigned char> wide = head(1);
  put32(wide, 0x80004005u);
  wide.push_back(1);  // wide texts
  wide.push_back(1);
  // Three wide characters of 4 bytes each, the last being the terminating zero; they come back as
  // the UTF-8 text "H\xc3\xa9".
  put32(wide, 3);
  for (uint32_t c : {0x48u, 0xE9u, 0u})
    put32(wide, c);
  put32(wide, 6);
  wide.push_back(0);
  wide.push_back(0);
  wide.push_back(0);
  tail(wide);
  CVsErrorStack stack;
  ASSERT_EQ(stack.Unmarshal(wide.data(), wide.size()), wide.data() + wide.size());
  EXPECT_STREQ(stack[0].m_pszText, "H\xc3\xa9");
  EXPECT_EQ(stack[0].m_nLine, 10u);
  EXPECT_EQ(stack.GetSerial(), 7u);

  // Each case builds one narrow element with a bad text length or element count; every one must be
  // refused and leave the stack empty.
  struct Case {
    const char *name;
    uint32_t count;
    uint32_t textLength;
  } cases[] = {
      {"length beyond the data", 1, 0xFFFFFFFFu},
      {"wide length overflowing", 1, 0x40000001u},
      {"zero length", 1, 0},
      {"more elements than data", 1000000, 2},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> b = head(c.count);
    put32(b, 1);
    b.push_back(0);
    b.push_back(1);
    put32(b, c.textLength);
    b.push_back('a');
    b.push_back(0);
    put32(b, 6);
    b.insert(b.end(), 3, 0);
    tail(b);
    CVsErrorStack s;
    EXPECT_EQ(s.Unmarshal(b.data(), b.size()), nullptr) << c.name;
    EXPECT_EQ(s.GetStackCount(), 0u) << c.name;
  }
  CVsErrorStack::STVsErrorStackElement e;
  // An element refuses null data even when a length is given.
  EXPECT_EQ(e.Unmarshal(nullptr, 100), nullptr);
}

// ---- Sink location -----------------------------------------------------------

TEST(ErrorSinkLocationTest, LongPathsAreRefused) {
  // 12287 characters are accepted and 12288 refused; a refused call, including one with null,
  // leaves the previous location in place.
  std::string fits(12287, 'k');
  std::string tooLong(12288, 'k');
  EXPECT_FALSE(VsInternalSetErrorSinkRegistryLocation(nullptr));
  EXPECT_STREQ(VsInternalGetErrorSinkRegistryLocation(), "Software\\ErrorSinks\\ErrorSinks");
  EXPECT_FALSE(VsInternalSetErrorSinkRegistryLocation(tooLong.c_str()));
  EXPECT_STREQ(VsInternalGetErrorSinkRegistryLocation(), "Software\\ErrorSinks\\ErrorSinks");
  EXPECT_TRUE(VsInternalSetErrorSinkRegistryLocation(fits.c_str()));
  EXPECT_EQ(VsInternalGetErrorSinkRegistryLocation(), fits);
  // Puts the default back, since the location outlives this test.
  EXPECT_TRUE(VsInternalSetErrorSinkRegistryLocation("Software\\ErrorSinks\\ErrorSinks"));
}

// ---- Sink registration -------------------------------------------------------

class ErrorSinkRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary home comes first so InitUnixRegistry keeps its data under it.
    ASSERT_TRUE(home_.Enter("/tmp/vserror_home_XXXXXX"));
    InitUnixRegistry();
  }
  void TearDown() override {
    // The registry is shut down before the home it lives in is left.
    RegShutdown();
    home_.Leave();
  }
  // The stored value: its type and bytes, or "" and type 0 when there is none.
  static std::string Stored(const char *location, const char *name, DWORD *type) {
    *type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, location, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return "";
    char data[256];
    DWORD size = sizeof data;
    LONG rc = RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE *>(data), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(data, size) : "";
  }
  TempHome home_;
};

TEST_F(ErrorSinkRegistryTest, RegisterStoresThePathAndUnregisterRemovesIt) {
  const char *location = "Software\\ErrorSinks\\ErrorSinks";
  // Removing a value that was never stored still returns 1.
  EXPECT_EQ(VsUnregisterErrorSink("tracer"), 1) << "a value that never existed counts as removed";
  struct Case {
    const char *name, *path;
    BOOL result;
  } refused[] = {{"", "/usr/lib/x.so", 0}, {"tracer", "", 0}, {nullptr, "/usr/lib/x.so", 0}, {"tracer", nullptr, 0}};
  for (const Case &c : refused)
    EXPECT_EQ(VsRegisterErrorSink(c.name, c.path), c.result) << (c.name ? c.name : "(null)") << " "
                                                             << (c.path ? c.path : "(null)");
  ASSERT_EQ(VsRegisterErrorSink("tracer", "/usr/lib/fenwa/tracer.so"), 1);
  DWORD type;
  // "/usr/lib/fenwa/tracer.so" has 24 characters, plus its NUL gives 25.
  EXPECT_EQ(Stored(location, "tracer", &type), std::string("/usr/lib/fenwa/tracer.so", 25));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // Loading stays off whatever the settings name (the file is the user's own).
  EXPECT_EXIT(
      {
        g_bHasLoadedErrorSink = false;
        VsErrorSinkProcessEntry();
        _exit(g_bHasLoadedErrorSink ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");

  // Removing twice returns 1 both times, and the value is gone after the first.
  EXPECT_EQ(VsUnregisterErrorSink("tracer"), 1);
  EXPECT_EQ(Stored(location, "tracer", &type), "");
  EXPECT_EQ(VsUnregisterErrorSink("tracer"), 1);

  // An alternate location takes the place of the default key.
  ASSERT_TRUE(VsInternalSetErrorSinkRegistryLocation("Software\\Fenwa\\Sinks"));
  EXPECT_EQ(VsRegisterErrorSink("alt", "/opt/a.so"), 1);
  // "/opt/a.so" is 9 characters plus NUL, and it lands only under the new location.
  EXPECT_EQ(Stored("Software\\Fenwa\\Sinks", "alt", &type), std::string("/opt/a.so", 10));
  EXPECT_EQ(Stored(location, "alt", &type), "");
  // Back to the default location for later tests.
  ASSERT_TRUE(VsInternalSetErrorSinkRegistryLocation(location));
}

}  // namespace
