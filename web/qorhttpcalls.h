// The web services client: every operation is one blocking HTTP request on this
// component's queue thread, answered to the user interface through its proxy.
// It owns no window, socket or timer.
//
// Secrets: a non-empty password travels only in a POST body over https, never
// in a URL and never on a browser's command line. Browsers are started without
// a shell, detached, with the URL as their one argument.
#pragma once

#include "interfaces/vsdeclare.h"
#include "foundation/vstimer.h"
#include "portability/win32types.h"

#include <cstdint>
#include <string>

class CQorHTTPCalls : public CVsLifeTime, public IVsTimerSink, public IQorHTTPCalls {
 public:
  IVsRegisterProxyDeclare *m_pRegisterChain = nullptr;
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsReference)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsLifeTime)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IVsTimerSink)
  VS_DECLARE_INTERFACE(CQorHTTPCalls, IQorHTTPCalls)

 public:
  // Every request ends within this time, so a silent server holds the queue
  // (and the calls waiting behind it) for no longer.
  static constexpr DWORD kRequestTimeLimitMs = 30000;
  // After a failed provisioning fetch or security image, the same request is
  // answered as failed without a fetch for this long (the thread never sleeps).
  static constexpr uint64_t kProvisioningHoldOffMs = 2000;
  static constexpr uint64_t kSecurityImageHoldOffMs = 500;

  CQorHTTPCalls();
  ~CQorHTTPCalls() override;
  CQorHTTPCalls(const CQorHTTPCalls &) = delete;
  CQorHTTPCalls &operator=(const CQorHTTPCalls &) = delete;

  HRESULT QueryInterface(const _GUID &iid, void **out) override { return CVsLifeTime::QueryInterface(iid, out); }
  ULONG AddRef() override { return CVsLifeTime::AddRef(); }
  ULONG Release() override { return CVsLifeTime::Release(); }
  LONG Reference() override { return CVsLifeTime::Reference(); }
  LONG Unreference() override { return CVsLifeTime::Unreference(); }
  LONG SelfDelete() override { return CVsLifeTime::SelfDelete(); }
  LONG DebugReference(const char *f, int l) override { return CVsLifeTime::DebugReference(f, l); }
  LONG DebugUnreference(const char *f, int l) override { return CVsLifeTime::DebugUnreference(f, l); }

  // Phase 1 takes the user interface's proxy, phase 5 closes and lets it go.
  HRESULT Init(ELifeTimePhases phase) override;
  HRESULT Done(ELifeTimePhases phase) override;
  // No timer is started; nothing to do.
  HRESULT NotifyTimeEvent(uint32_t id, TVsTimeoutReason reason) override;

  // IQorHTTPCalls: every call arrives through the proxy, on this thread.
  HRESULT CheckForMessages() override;
  HRESULT NotifyNATMode(bool discovering, IQorSIPProtocol::ENATMode mode) override;
  HRESULT GetProvisioningIniData(const char *url) override;
  HRESULT GetProvisioningSecurityJPG(const char *url) override;
  HRESULT CreateProvisioningAccount(const char *url, const char *securityId, const char *fullName,
                                    const char *email, const char *countryId, const char *password) override;
  HRESULT CreateProvisioningAccountFromURL(const char *url) override;
  HRESULT LoadCustomLoginSettings(uint32_t server, const char *displayName, const char *userName,
                                  const char *authorizationUser, const char *password) override;
  HRESULT UpdateBalance(const char *userName, const char *password) override;
  HRESULT OpenURLWithSessionKey(const char *userName, const char *password, const char *url) override;

  // For tests: a shorter limit for every request.
  void SetRequestTimeLimit(DWORD ms) { m_dwRequestTimeLimitMs = ms; }

  // The pieces of request building, open for tests.
  // A full name as typed becomes first and last name ("Smith, John": John,
  // Smith; "Mary Ann Lee": Mary Ann, Lee; "Quill": Quill and empty).
  static void SplitFullName(const char *fullName, std::string &first, std::string &last);
  // A POST to url whose query moves into the body: "http://h/x?a=1" with
  // "&B=2" posts "&a=1&B=2" to "http://h/x".
  static void ApplyPostRule(const std::string &url, const std::string &fields, std::string &target,
                            std::string &body);
  // A request field's value: a space is "%20", "@" "%40", "/" "%2f".
  static std::string Escape(const char *value);
  // "&" + name + "=" + the escaped value.
  static std::string Field(const char *name, const char *value);
  // Only http(s) URLs free of blanks, control characters and quotes are opened.
  static bool IsOpenableURL(const std::string &url);
  // The entries of an INI reply before any section header, written again as
  // INI text; instruction sections are dropped.
  static std::string UnnamedSectionOnly(const char *reply);

 protected:
  // One request; false (and nothing to free) on failure. body null: GET.
  bool Fetch(const std::string &url, const std::string *body, DWORD timeLimitMs, unsigned char *&reply,
             DWORD &length);
  // Opens a URL in a browser after expanding it (password macros expand to
  // nothing); an empty or unsafe text does nothing.
  void ShellExecuteThis(const std::string &text);
  // Starts the first browser of the shell layer's list that can be run,
  // detached; the process does not wait for it. True when one was started.
  virtual bool LaunchBrowser(const std::string &url);

  IQorSIPUI *m_pSIPUIPeer = nullptr;
  IQorSIPProtocol::ENATMode m_dwNATMode = IQorSIPProtocol::eNATOpenIP;
  bool m_bClosing = false;
  DWORD m_dwRequestTimeLimitMs = kRequestTimeLimitMs;
  // Clock ticks of the last failures; 0: none.
  uint64_t m_qwProvisioningFailedAt = 0;
  uint64_t m_qwSecurityImageFailedAt = 0;
};
