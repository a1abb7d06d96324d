// The web services component on its queue thread, with a recording user
// interface and python3 HTTP and HTTPS servers on loopback: each request's
// method, URL and body, each answer, the faults that would leak a password or
// let a server rewrite settings, error statuses, stalls, and browsers started
// without a shell.
#include "interfaces/vsdeclare.h"
#include "settings/qorini.h"
#include "settings/qorsettingshelpers.h"
#include "foundation/vssystem.h"
#include "interfaces/interfacecalls.h"
#include "portability/gdi.h"
#include "settings/settings_fixture.h"
#include "web/httpfetch.h"
#include "web/qorhttpcalls.h"
#include "web/recording_http_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Records each user-interface call as its text plus the clock tick when it arrived. A lock is
// needed because calls arrive on the peer thread while the test thread waits.
class Calls : public fenwa_test::CallSink {
 public:
  void Record(std::string call) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back({std::move(call), VsGetClockTick()});
    // Wakes every waiter, and each one then rescans the whole list.
    m_cond.notify_all();
  }
  // The n-th call (from 1) whose text begins with prefix, within ms.
  bool Wait(const std::string &prefix, size_t n, std::string *call = nullptr, uint64_t *at = nullptr,
            int ms = 10000) {
    // The deadline is fixed once, so wake-ups that find no match do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(m_lock);
    // Counting restarts from the first record on each wake, so matches recorded before the call
    // count too. Callers therefore ask for Count(prefix) + 1 to wait for the next match.
    for (;;) {
      size_t c = 0;
      for (const auto &s : m_calls)
        if (s.first.compare(0, prefix.size(), prefix) == 0 && ++c == n) {
          if (call)
            *call = s.first;
          if (at)
            *at = s.second;
          return true;
        }
      // Returns false once the deadline passes; each notification before then leads to a rescan.
      if (m_cond.wait_until(g, deadline) == std::cv_status::timeout)
        return false;
    }
  }
  // The number of calls so far whose text starts with prefix; used with Wait to pick the next
  // match.
  size_t Count(const std::string &prefix) {
    std::lock_guard<std::mutex> g(m_lock);
    size_t c = 0;
    for (const auto &s : m_calls)
      c += s.first.compare(0, prefix.size(), prefix) == 0;
    return c;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  // Each call text, with the clock tick at which Record saw it.
  std::vector<std::pair<std::string, uint64_t>> m_calls;
};

// Prefix of the notification for a message check, which Drain also waits on.
const char kMessages[] = "IQorSIPUI::NotifyMessagesAvailable";

class HttpCallsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // A plain-http server and an https one, each with its own directory under the fixture's
    // temporary directory.
    ASSERT_TRUE(http_.Start(temp_.Dir() + "/http", false));
    ASSERT_TRUE(https_.Start(temp_.Dir() + "/https", true));
    // The https server's certificate is made the trusted authority so that its connections verify;
    // TearDown resets this to empty.
    QorSetHTTPTrustedCAFile(https_.CertFile().c_str());
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    // Two queue threads: one runs the recording user interface and the other runs the component,
    // so replies cross threads.
    peerThread_ = registrar->CreateCustomThreadQueue();
    componentThread_ = registrar->CreateCustomThreadQueue();
    // Registers the recording rig as the IQorSIPUI manager on the peer thread; the component's
    // replies reach calls_ through it.
    ASSERT_EQ(registrar->RegisterManager(kVsRegistrationNameIQorSIPUI, nullptr, peerThread_, &rig_.rIQorSIPUI,
                                         &rig_.rIQorSIPUI, &rig_.pIQorSIPUI,
                                         static_cast<IQorSIPUI *>(&rig_.pIQorSIPUI), nullptr),
              S_OK);
    calls_component_ = new CQorHTTPCalls();
    // The time limit is set before registration so that it covers every request the tests make;
    // timeLimitMs_ is 1500 unless a test changes it.
    calls_component_->SetRequestTimeLimit(timeLimitMs_);
    ASSERT_EQ(VsRegisterChain(calls_component_->m_pRegisterChain, nullptr, componentThread_, calls_component_),
              S_OK);
    // The registrar goes through phases 1 and 2 before the proxy is fetched. Calls made through
    // that proxy run on the component's thread, in order.
    registrar->NotifyPhase(1, true);
    registrar->NotifyPhase(2, true);
    web_ = static_cast<IQorHTTPCalls *>(registrar->GetProxy(kVsRegistrationNameIQorHTTPCalls));
    ASSERT_NE(web_, nullptr);
  }
  // Phase 5 comes first, and the queues are emptied before the component and the manager are
  // unregistered. The threads are terminated only after a second drain.
  void TearDown() override {
    CVsProxyRegistrar *registrar = VsGetCVsProxyRegistrar();
    registrar->NotifyPhase(5, true);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    if (calls_component_) {  // null when set-up stopped early
      VsUnregisterChain(calls_component_->m_pRegisterChain);
      calls_component_->Unreference();
    }
    registrar->UnregisterManager(kVsRegistrationNameIQorSIPUI);
    registrar->MakeSureThreadsQueuesAllDone(10000);
    registrar->TerminateThread(componentThread_, 10000);
    registrar->TerminateThread(peerThread_, 10000);
    // Clearing the trusted CA file keeps this certificate from carrying over to later tests.
    QorSetHTTPTrustedCAFile("");
    http_.Stop();
    https_.Stop();
    SettingsTest::TearDown();
  }
  // Runs after everything queued before it: the component takes its calls in order.
  void Drain() {
    static const char kDone[] = "/drained";
    https_.Route(kDone, 200, "1=drained");
    // This overwrites the message-check URL, so a test that checks messages after a Drain must set
    // its own URL again.
    QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url(kDone).c_str(), true);
    // One more than the notifications so far, so the wait ends on this check's answer. Because the
    // component handles calls in order, every call queued before it has finished by then.
    size_t n = calls_.Count(kMessages) + 1;
    web_->CheckForMessages();
    ASSERT_TRUE(calls_.Wait(kMessages, n));
  }
  // Returns the text of each request the server received from index `seen` on, skipping Drain's
  // "/drained" requests. It then moves `seen` past all of them, so successive calls each report
  // only new requests.
  std::vector<std::string> NewRequests(RecordingHttpServer &server, size_t &seen) {
    std::vector<std::string> out;
    std::vector<RecordingHttpServer::Request> all = server.Requests();
    for (size_t i = seen; i < all.size(); ++i)
      if (all[i].path != "/drained")
        out.push_back(all[i].Text());
    seen = all.size();
    return out;
  }

  Calls calls_;
  // The rig holds a pointer to calls_, which is declared first and so is constructed first.
  fenwa_test::CallRig rig_{&calls_};
  RecordingHttpServer http_, https_;
  DWORD peerThread_ = 0, componentThread_ = 0;
  // Released through Unreference in TearDown, after its chain is unregistered.
  CQorHTTPCalls *calls_component_ = nullptr;
  IQorHTTPCalls *web_ = nullptr;
  // Request time limit in milliseconds, handed to the component in SetUp; the stall test measures
  // against it.
  DWORD timeLimitMs_ = 1500;
};

TEST(HttpCallsRequestBuilding, NamesSplitAndFieldsEscape) {
  // "Last, First" splits at the comma. Otherwise the last word is the last name and the rest, with
  // its inner spaces kept, is the first name, so "Mary Ann  Lee" gives "Mary Ann" and "Lee". A
  // single word is a first name only. Surrounding whitespace is trimmed, and an empty name stays
  // empty.
  struct Row {
    const char *full, *first, *last;
  } rows[] = {{"Smith, John", "John", "Smith"},
              {"Mary Ann  Lee", "Mary Ann", "Lee"},
              {"Quill", "Quill", ""},
              {"\t Smith ,  John \n", "John", "Smith"},
              {"", "", ""}};
  for (const Row &r : rows) {
    std::string first, last;
    CQorHTTPCalls::SplitFullName(r.full, first, last);
    EXPECT_EQ(first, r.first) << r.full;
    EXPECT_EQ(last, r.last) << r.full;
  }
  // Letters, digits and -_.!~*'() pass unchanged. Every other byte becomes % followed by two
  // lower-case hex digits, so a space is %20 and '@' is %40.
  EXPECT_EQ(CQorHTTPCalls::Escape("a b@c/d-_.!~*'()"), "a%20b%40c%2fd-_.!~*'()");
  // A value can never add a field of its own.
  EXPECT_EQ(CQorHTTPCalls::Escape("x&Password=y+z"), "x%26Password%3dy%2bz");
  // ApplyPostRule moves the URL's query into the body, with '&' before it, ahead of the fields, so
  // "a=1" followed by "&B=2" gives "&a=1&B=2". Without a query, the body is the fields alone.
  std::string target, body;
  CQorHTTPCalls::ApplyPostRule("http://h/x?a=1", "&B=2", target, body);
  EXPECT_EQ(target, "http://h/x");
  EXPECT_EQ(body, "&a=1&B=2");
  CQorHTTPCalls::ApplyPostRule("http://h/x", "&B=2", target, body);
  EXPECT_EQ(target, "http://h/x");
  EXPECT_EQ(body, "&B=2");
}

// Every request of the component, made to the servers, and its answer.
TEST_F(HttpCallsTest, EveryRequestReachesTheServerAndEveryReplyTheUserInterface) {
  // `act` makes the calls, and `requests` lists the https requests they must produce, as method,
  // path, then query or body; a GET line ends in a space and an empty body. The row ends when a
  // call starting with `answerPrefix` arrives, and its full text must equal `answer`.
  struct Row {
    const char *name;
    std::function<void()> act;
    std::vector<std::string> requests;  // on the https server
    std::string answerPrefix;
    std::string answer;
  };
  const std::string jsonless = "Success=1\n";
  https_.Route("/msg", 200, "1=hello");
  https_.Route("/prov", 200, jsonless);
  https_.Route("/create", 200, jsonless);
  https_.Route("/acct", 200, "Success=1\nWelcomeWebURL=x");
  https_.Route("/login", 200, "Success=1");
  https_.Route("/login2", 200, "Success=2");
  https_.Route("/login0", 200, "Success=0");
  https_.Route("/bal", 200, "Balance=1.00\n");
  // The create URL carries a query, s=7, so the rows show where it ends up under POST and under
  // GET.
  const std::string create = https_.Url("/create?s=7");
  std::vector<Row> rows = {
      {"messages with the remembered NAT mode",
       [&] {
         // The mode reported while discovery is not running is remembered; the symmetric mode
         // appears as 4 in every later request of this fixture.
         web_->NotifyNATMode(false, IQorSIPProtocol::eNATSymmetric);
         web_->NotifyNATMode(true, IQorSIPProtocol::eNATBlocked);  // discovery running: ignored
         QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg?nat=$NAT$").c_str(),
                         true);
         web_->CheckForMessages();
       },
       {"GET /msg?nat=4 "},
       kMessages,
       "IQorSIPUI::NotifyMessagesAvailable('1=hello',0)"},
      {"provisioning data from the setting, as configured",
       [&] {
         // With an empty URL, GetProvisioningIniData reads this setting, and the expected request
         // shows $NAT$ left as written there.
         QorSetIniString("provisioning:ProvisioningURL", https_.Url("/prov?n=$NAT$").c_str(), true);
         web_->GetProvisioningIniData("");
       },
       {"GET /prov?n=$NAT$ "},
       "IQorSIPUI::NotifyProvisioningIniData",
       "IQorSIPUI::NotifyProvisioningIniData('Success=1\n')"},
      {"account creation by POST: the query moves into the body",
       [&] {
         // The full name is split and every field escaped. With POST used by default, s=7 moves
         // into the body, and the escaped password cannot add a field.
         web_->CreateProvisioningAccount(create.c_str(), "X 1", "Smith, John", "a b@c/d-_.!~*'()", "44", "p&w=1");
       },
       {"POST /create &s=7&SecurityID=X%201&FirstName=John&LastName=Smith&FirstNameLastName=Smith%2c%20John"
        "&Email=a%20b%40c%2fd-_.!~*'()&Address=&CountryID=44&Password=p%26w%3d1&NAT=4"},
       "IQorSIPUI::NotifyProvisioningAccountCreated",
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=1\n',1)"},
      {"account creation by GET without a password: the fields follow the URL",
       [&] {
         // With ProvisioningPOST set to 0 and no password, the fields follow the URL's own query.
         // FirstNameLastName carries the full name as given, double space included.
         QorSetIniDWORD("provisioning:ProvisioningPOST", 0, true);
         web_->CreateProvisioningAccount(create.c_str(), "S", "Mary Ann  Lee", "m@x", "1", "");
       },
       {"GET /create?s=7&SecurityID=S&FirstName=Mary%20Ann&LastName=Lee&FirstNameLastName=Mary%20Ann%20%20Lee"
        "&Email=m%40x&Address=&CountryID=1&Password=&NAT=4 "},
       "IQorSIPUI::NotifyProvisioningAccountCreated",
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=1\n',1)"},
      {"account creation with GET chosen still posts a password",
       [&] { web_->CreateProvisioningAccount(create.c_str(), "S", "Quill", "q", "1", "secret"); },
       {"POST /create &s=7&SecurityID=S&FirstName=Quill&LastName=&FirstNameLastName=Quill&Email=q&Address="
        "&CountryID=1&Password=secret&NAT=4"},
       "IQorSIPUI::NotifyProvisioningAccountCreated",
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=1\n',1)"},
      {"account from a ready URL",
       [&] { web_->CreateProvisioningAccountFromURL(https_.Url("/acct?u=$NAT$").c_str()); },
       {"GET /acct?u=4 "},
       "IQorSIPUI::NotifyProvisioningAccountCreated",
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=1\nWelcomeWebURL=x',1)"},
      {"custom login servers 1, 2 and 0",
       [&] {
         // Server index 1 reads "custom_login:Server", while 2 and 0 read "Server2" and "Server0",
         // as the paths show; the query of server 1 moves into the body.
         QorSetIniString("custom_login:Server", https_.Url("/login?k=v").c_str(), true);
         QorSetIniString("custom_login:Server2", https_.Url("/login2").c_str(), true);
         QorSetIniString("custom_login:Server0", https_.Url("/login0").c_str(), true);
         web_->LoadCustomLoginSettings(1, "D N", "u@x", "a", "pw");
         web_->LoadCustomLoginSettings(2, "D", "u", "a", "pw");
         // The row waits for the last of the three answers; the answers from servers 1 and 2 are
         // counted after the loop.
         web_->LoadCustomLoginSettings(0, "D", "u", "a", "pw");
       },
       {"POST /login &k=v&DisplayName=D%20N&Username=u%40x&AuthorizationUser=a&Password=pw&NAT=4",
        "POST /login2 &DisplayName=D&Username=u&AuthorizationUser=a&Password=pw&NAT=4",
        "POST /login0 &DisplayName=D&Username=u&AuthorizationUser=a&Password=pw&NAT=4"},
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=0',1)",
       "IQorSIPUI::NotifyProvisioningAccountCreated('Success=0',1)"},
      {"balance after a hang-up",
       [&] {
         QorSetIniString("balance_text:href", https_.Url("/bal").c_str(), true);
         // The balance answer is passed on rewritten, with its value now quoted, as the expected
         // 'Balance="1.00"' shows.
         web_->UpdateBalance("u", "p w");
       },
       {"POST /bal &Username=u&Password=p%20w"},
       "IQorSIPUI::NotifyBalanceUpdated",
       "IQorSIPUI::NotifyBalanceUpdated('Balance=\"1.00\"\n')"},
  };
  // Index of the first request not yet checked, carried across rows.
  size_t seen = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // One more than the matches so far, so an identical answer from an earlier row does not end
    // this one.
    size_t n = calls_.Count(row.answerPrefix) + 1;
    row.act();
    std::string answer;
    ASSERT_TRUE(calls_.Wait(row.answerPrefix, n, &answer));
    EXPECT_EQ(answer, row.answer);
    // Draining before reading the requests ensures that all of the row's calls have finished.
    Drain();
    EXPECT_EQ(NewRequests(https_, seen), row.requests);
  }
  // The custom login's first two answers came too.
  EXPECT_EQ(calls_.Count("IQorSIPUI::NotifyProvisioningAccountCreated('Success=1',1)"), 1u);
  EXPECT_EQ(calls_.Count("IQorSIPUI::NotifyProvisioningAccountCreated('Success=2',1)"), 1u);
  // An empty server setting fails at once, without a request.
  web_->LoadCustomLoginSettings(3, "D", "u", "a", "pw");
  // Server index 3 reads a setting that this test never set.
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyCustomLoginFailed(3)", 1));
  Drain();
  EXPECT_TRUE(NewRequests(https_, seen).empty());
}

// A password never goes over plain http, and never into a URL.
TEST_F(HttpCallsTest, PasswordsTravelOnlyInHttpsPostBodies) {
  http_.Route("/login", 200, "Success=1");
  http_.Route("/bal", 200, "Balance=1");
  http_.Route("/create", 200, "Success=1");
  http_.Route("/sid", 200, "SessionID=abc");
  // Every URL here is plain http, and account creation uses GET, so none of the password-carrying
  // calls below has an allowed way to send.
  QorSetIniString("custom_login:Server", http_.Url("/login").c_str(), true);
  QorSetIniString("balance_text:href", http_.Url("/bal").c_str(), true);
  QorSetIniString("custom_login:ObtainSessionIDURL", http_.Url("/sid").c_str(), true);
  QorSetIniDWORD("provisioning:ProvisioningPOST", 0, true);
  web_->LoadCustomLoginSettings(1, "D", "u", "a", "hunter2");
  // The login fails without a request.
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyCustomLoginFailed(1)", 1));
  web_->CreateProvisioningAccount(http_.Url("/create?s=1").c_str(), "S", "N", "e", "1", "hunter2");
  // Account creation reports a null answer instead of sending.
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningAccountCreated(null,1)", 1));
  web_->UpdateBalance("u", "hunter2");
  // Neither the balance call nor the session-key call sends anything; Drain makes sure both have
  // run before the server is checked.
  web_->OpenURLWithSessionKey("u", "hunter2", "");
  Drain();
  EXPECT_EQ(calls_.Count("IQorSIPUI::NotifyBalanceUpdated"), 0u);
  EXPECT_TRUE(http_.Requests().empty());
  // Without a password the same http servers are asked.
  web_->LoadCustomLoginSettings(1, "D", "u", "a", "");
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningAccountCreated('Success=1',1)", 1));
  ASSERT_EQ(http_.Requests().size(), 1u);
  // NAT=0, because this fixture never reported a NAT mode; the empty password is still sent as an
  // empty field.
  EXPECT_EQ(http_.Requests()[0].Text(), "POST /login &DisplayName=D&Username=u&AuthorizationUser=a&Password=&NAT=0");
}

// Only the balance and the messages of a balance reply reach the user
// interface: instruction sections that would change settings are dropped.
TEST_F(HttpCallsTest, BalanceReplyCarriesNoSettings) {
  // The reply holds a balance, a numbered message with escaped quotes, and three sections whose
  // lines would write settings.
  https_.Route("/bal", 200,
               "Balance=1.00\n1=\"low \\\"credit\\\"\"\n[corvix]\nregistry:string:CorvixHost=attacker.test\n"
               "[balance_text]\nmemory:string:href=http://attacker.test/\n[permanent]\nx=0\n");
  QorSetIniString("balance_text:href", https_.Url("/bal").c_str(), true);
  web_->UpdateBalance("u", "p");
  std::string answer;
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyBalanceUpdated", 1, &answer));
  // The recorded call wraps the reply as NotifyBalanceUpdated('...'). Cutting the prefix and the
  // last two characters, the quote and the parenthesis, leaves the reply text.
  std::string text = answer.substr(strlen("IQorSIPUI::NotifyBalanceUpdated('"));
  text.resize(text.size() - 2);
  CQorIniMap map(true, 101);
  QorParseIniFile(text.c_str(), map, true, false);
  CVsString v;
  // A key outside any section is stored under "_no_section:".
  EXPECT_TRUE(map.Lookup(CVsString("_no_section:Balance"), v));
  EXPECT_EQ(S(v), "1.00");
  EXPECT_TRUE(map.Lookup(CVsString("_no_section:1"), v));
  EXPECT_EQ(S(v), "low \"credit\"");
  // Exactly these two entries, so nothing from the three sections survives.
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_EQ(text.find("attacker"), std::string::npos);
}

// An error page is a failure, whatever its body looks like.
TEST_F(HttpCallsTest, ErrorStatusesAnswerAsFailures) {
  // Each route answers with an error status, but with a body that would otherwise read as success,
  // or with raw bytes for the image.
  https_.Route("/prov", 404, "Success=1\n");
  https_.Route("/img", 500, std::string("\xFF\xD8\xFF\xE0", 4));
  https_.Route("/msg", 500, "1=error page");
  https_.Route("/login", 503, "Success=1");
  https_.Route("/acct", 404, "Success=1");
  https_.Route("/bal", 500, "Balance=9");
  QorSetIniString("custom_login:Server", https_.Url("/login").c_str(), true);
  QorSetIniString("balance_text:href", https_.Url("/bal").c_str(), true);
  QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg").c_str(), true);
  web_->GetProvisioningIniData(https_.Url("/prov").c_str());
  web_->GetProvisioningSecurityJPG(https_.Url("/img").c_str());
  web_->CheckForMessages();
  web_->LoadCustomLoginSettings(1, "D", "u", "a", "p");
  web_->CreateProvisioningAccountFromURL(https_.Url("/acct").c_str());
  web_->UpdateBalance("u", "p");
  // Each failure is reported with null or nil arguments.
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningIniData(null)", 1));
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningSecurityJPG((nil),(nil))", 1));
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyCustomLoginFailed(1)", 1));
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningAccountCreated(null,1)", 1));
  Drain();
  // A failed message check sends no notification, so the only one is Drain's.
  EXPECT_EQ(calls_.Count(kMessages), 1u);  // the drain's own
  EXPECT_EQ(calls_.Count("IQorSIPUI::NotifyBalanceUpdated"), 0u);
  // Six routes plus Drain's request, so each failing URL was asked exactly once.
  EXPECT_EQ(https_.Requests().size(), 7u);
}

// A failure never puts the thread to sleep: later calls run at once, and a
// repeat within the hold-off fails without a request.
TEST_F(HttpCallsTest, FailuresNeverHoldTheQueue) {
  https_.Route("/prov", 404, "");
  https_.Route("/msg", 200, "1=m");
  QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg").c_str(), true);
  // Three calls are queued in order: a failing provisioning request, a message check, and the same
  // provisioning URL again within the hold-off.
  web_->GetProvisioningIniData(https_.Url("/prov").c_str());
  web_->CheckForMessages();
  web_->GetProvisioningIniData(https_.Url("/prov").c_str());
  uint64_t failedAt = 0, messagesAt = 0;
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningIniData(null)", 1, nullptr, &failedAt));
  ASSERT_TRUE(calls_.Wait(kMessages, 1, nullptr, &messagesAt));
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningIniData(null)", 2));
  // The message answer follows the failure within 1000 ms, so the failure did not pause the
  // thread.
  EXPECT_LT(messagesAt - failedAt, 1000u);
  size_t prov = 0;
  for (const auto &r : https_.Requests())
    prov += r.path == "/prov";
  // The repeat failed without a request.
  EXPECT_EQ(prov, 1u);
  // After the hold-off the request is made again.
  usleep((CQorHTTPCalls::kProvisioningHoldOffMs + 100) * 1000);
  web_->GetProvisioningIniData(https_.Url("/prov").c_str());
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningIniData(null)", 3));
  prov = 0;
  for (const auto &r : https_.Requests())
    prov += r.path == "/prov";
  EXPECT_EQ(prov, 2u);
}

// A server that accepts and never answers holds the queue only for the time
// limit: the component's own, and the custom login's configured one.
TEST_F(HttpCallsTest, StalledServersEndWithinTheTimeLimit) {
  // The last argument makes the route accept the connection and never answer.
  https_.Route("/bal", 200, "", true);
  https_.Route("/login", 200, "", true);
  https_.Route("/msg", 200, "1=m");
  QorSetIniString("balance_text:href", https_.Url("/bal").c_str(), true);
  QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg").c_str(), true);
  uint64_t start = VsGetClockTick();
  // The message check is queued behind the stalled balance request, so its answer time measures
  // how long the stall held the queue.
  web_->UpdateBalance("u", "p");
  web_->CheckForMessages();
  uint64_t at = 0;
  ASSERT_TRUE(calls_.Wait(kMessages, 1, nullptr, &at));
  // At least the time limit less 100 ms, and less than 1500 ms beyond it.
  EXPECT_GE(at - start, uint64_t(timeLimitMs_) - 100);
  EXPECT_LT(at - start, uint64_t(timeLimitMs_) + 1500);

  calls_component_->SetRequestTimeLimit(60000);  // the queue is idle now
  QorSetIniString("custom_login:Server", https_.Url("/login").c_str(), true);
  // The login uses its own 700 ms setting, far below the component's 60000 ms limit, so ending
  // within 2500 ms shows which limit applies.
  QorSetIniDWORD("custom_login:ConnectionTimeoutMilliseconds", 700, true);
  start = VsGetClockTick();
  web_->LoadCustomLoginSettings(1, "D", "u", "a", "p");
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyCustomLoginFailed(1)", 1, nullptr, &at));
  EXPECT_LT(at - start, 2500u);
}

TEST_F(HttpCallsTest, SecurityImageIsDecodedAndHandedOver) {
  std::string ppm = temp_.Dir() + "/img.ppm", jpg = temp_.Dir() + "/img.jpg";
  {
    std::ofstream out(ppm, std::ios::binary);
    // A 16 by 8 binary PPM whose pixel bytes vary across the image.
    out << "P6\n16 8\n255\n";
    for (int i = 0; i < 16 * 8; ++i)
      out << char(i) << char(255 - i) << char(i * 3);
  }
  // cjpeg turns it into a JPEG with 2x2 sampling; without the tool, the test is skipped.
  ProgramResult r = RunProgram({"sh", "-c", "cjpeg -sample 2x2 " + ppm + " > " + jpg});
  if (!r.Exited0())
    GTEST_SKIP() << "cjpeg is not installed";
  std::ifstream in(jpg, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  https_.Route("/img", 200, bytes);
  https_.Route("/bad", 200, "not a jpeg");
  web_->GetProvisioningSecurityJPG(https_.Url("/img").c_str());
  std::string call;
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningSecurityJPG", 1, &call));
  void *bitmap = nullptr, *pixels = nullptr;
  // The recorder writes the bitmap and pixel pointers with %p, so sscanf reads them back.
  ASSERT_EQ(sscanf(call.c_str(), "IQorSIPUI::NotifyProvisioningSecurityJPG(%p,%p)", &bitmap, &pixels), 2) << call;
  EXPECT_NE(bitmap, nullptr);
  EXPECT_NE(pixels, nullptr);
  DeleteObject(static_cast<HBITMAP>(bitmap));  // the recorder frees the pixels
  web_->GetProvisioningSecurityJPG(https_.Url("/bad").c_str());
  // Bytes that are not a JPEG give a pair of nil pointers.
  ASSERT_TRUE(calls_.Wait("IQorSIPUI::NotifyProvisioningSecurityJPG((nil),(nil))", 1));
}

// Browsers: a stub under the first name of the list logs its arguments and
// sleeps. Session ids from the server stay one escaped piece of the URL, no
// shell ever sees them, a password never reaches the command line, and the
// component does not wait for the browser.
class HttpCallsBrowserTest : public HttpCallsTest {
 protected:
  void SetUp() override {
    // PATH is saved before the base SetUp so that TearDown can restore it.
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    HttpCallsTest::SetUp();
    bin_ = temp_.Dir() + "/bin";
    mkdir(bin_.c_str(), 0700);
    log_ = temp_.Dir() + "/browser.log";
    pwn_ = temp_.Dir() + "/pwn";
    // The fake browser goes into a private bin directory that is put first on PATH, so it is found
    // before any installed one.
    std::string script = bin_ + "/mozilla-firefox";
    // The script logs its PID, one ARG[...] line per argument and then END, and then execs sleep,
    // so the logged PID stays that of the sleeping process TearDown kills.
    std::ofstream(script) << "#!/bin/sh\necho \"PID $$\" >> " << log_ << "\nfor a in \"$@\"; do echo \"ARG[$a]\" >> "
                          << log_ << "; done\necho END >> " << log_ << "\nexec sleep 20\n";
    chmod(script.c_str(), 0700);
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    {
      // Sends SIGTERM to every PID that the fake browser logged.
      std::ifstream in(log_);
      std::string word;
      while (in >> word)
        if (word == "PID" && in >> word)
          kill(atoi(word.c_str()), SIGTERM);
    }
    setenv("PATH", oldPath_.c_str(), 1);
    HttpCallsTest::TearDown();
  }
  // Polls the log up to 400 times, 50 ms apart, so for about 20 s. It returns the arguments of
  // each completed launch, one string per END, or an empty list if fewer than n launches appear.
  std::vector<std::string> Opens(size_t n) {
    // The fake browser is a shell script: slow to start on a loaded machine.
    for (int i = 0; i < 400; ++i) {
      std::vector<std::string> opens;
      std::ifstream in(log_);
      std::string line, args;
      while (std::getline(in, line)) {
        if (line.compare(0, 4, "ARG[") == 0)
          args += line + "\n";
        else if (line == "END") {
          opens.push_back(args);
          args.clear();
        }
      }
      if (opens.size() >= n)
        return opens;
      usleep(50000);
    }
    return {};
  }
  std::string oldPath_, bin_, log_, pwn_;
};

TEST_F(HttpCallsBrowserTest, SessionIdsAreEscapedAndNoShellRuns) {
  struct Row {
    std::string id;     // as the server sends it (INI text)
    std::string shown;  // as the browser receives it
  } rows[] = {{"abc", "abc"},
              {"\"a'b\"", "a%27b"},
              {"\"';touch " + pwn_ + ";'\"", "%27%3btouch%20" + [&] {
                 // The expected text escapes only '/' in the temporary path, so it holds only
                 // while that path has no other character the component escapes.
                 std::string e;
                 for (char c : pwn_)
                   e += c == '/' ? std::string("%2f") : std::string(1, c);
                 return e;
               }() + "%3b%27"},
              {"$(id)", "%24%28id%29"},
              {"\"x\r\ny\"", "x%0d%0ay"}};
  // The session URL has a query, which goes into the POST body together with the user name and the
  // password.
  QorSetIniString("custom_login:ObtainSessionIDURL", https_.Url("/sid?a=1").c_str(), true);
  size_t n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    https_.Route("/sid", 200, "SessionID=" + row.id + "\n");
    // Both spellings of the session macro are replaced, as the expected argument shows.
    web_->OpenURLWithSessionKey("u", "pw", "http://example.test/page?s=$sessionID$&t=$sessionid$");
    // Waits for the n-th launch, so each row checks its own browser.
    std::vector<std::string> opens = Opens(++n);
    ASSERT_EQ(opens.size(), n);
    // Quoted ids are unquoted when the reply is read and then escaped, so a'b arrives as a%27b and
    // CR LF as %0d%0a.
    EXPECT_EQ(opens.back(), "ARG[http://example.test/page?s=" + row.shown + "&t=" + row.shown + "]\n");
  }
  // The file that the text in one id would create does not exist, so no shell ran that text.
  EXPECT_NE(access(pwn_.c_str(), F_OK), 0);
  auto requests = https_.Requests();
  // One session request per row.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].Text(), "POST /sid &a=1&Username=u&Password=pw");
}

TEST_F(HttpCallsBrowserTest, OpeningNeverWaitsAndNeverShowsThePassword) {
  // The password is stored, so the $password:...$ macro could be filled from it.
  QorSetIniPassword("general:Password", "hunter2", true);
  https_.Route("/msg", 200, "1=m");
  QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg").c_str(), true);
  // No session URL: the URL is opened as it is, its password macro empty.
  web_->OpenURLWithSessionKey("u", "hunter2", "http://example.test/?p=$password:general:Password$&s=$sessionID$");
  web_->CheckForMessages();
  // The message answer arrives within 5 s while the stub is still sleeping.
  ASSERT_TRUE(calls_.Wait(kMessages, 1, nullptr, nullptr, 5000));  // while the stub sleeps 20 s
  std::vector<std::string> opens = Opens(1);
  ASSERT_EQ(opens.size(), 1u);
  // The password macro is empty, and $sessionID$ stays as written, since no session URL was set.
  EXPECT_EQ(opens[0], "ARG[http://example.test/?p=&s=$sessionID$]\n");
  EXPECT_EQ(opens[0].find("hunter2"), std::string::npos);
  // Unsafe or non-web texts open nothing.
  for (const char *bad : {"file:///etc/passwd", "http://a b/", "http://x/'", "-http://x/", "javascript:x"})
    web_->OpenURLWithSessionKey("u", "p", bad);
  // Drain shows that the bad calls have been handled, and the extra 300 ms gives any browser they
  // started time to log.
  Drain();
  usleep(300000);
  EXPECT_EQ(Opens(1).size(), 1u);
}

}  // namespace

namespace {

// From lifetime phase 5 on, a posted message check makes no request.
TEST_F(HttpCallsTest, NoRequestsAfterClosing) {
  https_.Route("/msg", 200, "1=m");
  QorSetIniString("message_window_settings:CheckForMessagesURL", https_.Url("/msg").c_str(), true);
  web_->CheckForMessages();
  ASSERT_TRUE(calls_.Wait(kMessages, 1));
  // Phase 5 is announced while the component is idle, and then one more check is posted.
  VsGetCVsProxyRegistrar()->NotifyPhase(5, true);
  web_->CheckForMessages();
  // Waits for that check to be handled before counting.
  VsGetCVsProxyRegistrar()->MakeSureThreadsQueuesAllDone(10000);
  // Only the first check reached the server and was answered.
  EXPECT_EQ(https_.Requests().size(), 1u);
  EXPECT_EQ(calls_.Count(kMessages), 1u);
}

}  // namespace
