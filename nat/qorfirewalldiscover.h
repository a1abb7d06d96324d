// What kind of NAT or firewall stands between the phone and the Internet
// (the tests of RFC 3489, plus stages for NATs that keep one external port per
// local port), and then how long an idle UDP mapping stays open. A plain record
// embedded in the relay client, which owns the two UDP sockets, runs a timer
// for it and implements its sink; everything runs on that client's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interfaces/vsinterfaces.h"
#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "portability/win32types.h"

class IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink {
 public:
  // Once per discovery: the mode found and the first socket's external
  // address (empty when unknown).
  virtual void NotifySTUNNATMode(IQorSIPProtocol::ENATMode mode, CVsIPAddress mapped) = 0;
  // The timer period the discovery wants (at most the owner's normal one);
  // 0 returns to the normal period.
  virtual void NotifySTUNTimer(uint32_t milliseconds) = 0;
  // Sends the datagram from the first socket, or the second when the flag is
  // set. The new[] buffer is handed over.
  virtual void NotifySTUNSendPacket(CVsIPAddress destination, unsigned char *datagram, uint32_t size,
                                    bool fromSecondSocket) = 0;
  virtual void NotifySTUNKeepAliveDurationOkay(uint32_t milliseconds) = 0;
  // A keep-alive answer mapped the first socket to another address.
  virtual void NotifySTUNNATMayHaveChanged() = 0;

 protected:
  ~IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink() = default;
};

// Reads the caller's address out of an address-echo reply: an IPv4 address
// written out after "Your ip is ". Anything else (no marker, a host name, a
// malformed or empty address) gives false and leaves out empty, so no reply
// text ever reaches a resolver.
bool QorParseAddressEcho(const unsigned char *text, size_t length, CVsIPAddress &out);

struct CQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUN {
  enum ESTUNTestStage : int32_t {
    eIdle = 0,
    eTestI = 1,
    eLastTypeStage = 12,
    eKeepAliveRequest = 13,
    eKeepAliveWait = 14,
    eKeepAliveProbe = 15,
  };
  static constexpr uint32_t kForceDiscover = 0xFFFFFFFFu;
  static constexpr uint64_t kMaxKeepAliveDuration = 4233600000ull;  // 49 days

  void Init();
  void Destroy();
  void LoadSettings();
  void StartSTUNTest();
  void DoSTUNTick(uint64_t now);
  // When DoSTUNTick next has work (UINT64_MAX: never, the test is idle).
  uint64_t NextTickDue(uint64_t now) const;
  bool IsSTUNReply(const CVsIPAddress &source) const;
  // local is the local address of the socket the datagram arrived on.
  void ProcessSTUNReply(const CVsIPAddress &local, const unsigned char *data, uint32_t length);
  void AddExpectingSTUNReplyOn(const CVsIPAddress &address);
  void ChangeSTUNStage(ESTUNTestStage stage);
  void NotifyNATMode(IQorSIPProtocol::ENATMode mode);
  void StopPortOpenDurationTest();

  // The keep-alive duration that follows d after a passed test.
  static uint64_t NextKeepAliveDuration(uint64_t d);

  IQorDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink *m_pSink;
  ESTUNTestStage m_eStage;
  uint64_t m_nKeepAliveDuration;
  uint64_t m_nWaitStart;
  uint32_t m_dwDurationOkay;
  uint32_t m_dwSends;
  uint64_t m_nLastSend;
  _GUID m_tTransactionID;
  uint32_t m_dwResendInterval;
  uint32_t m_dwRetries;
  uint32_t m_dwForcedType;
  CVsString m_strPrimaryName, m_strSecondaryName;
  uint32_t m_dwServerIndex;
  CVsList<CVsIPAddress> m_cServers;
  CVsIPAddress m_cMapped;
  CVsIPAddress m_cChanged;
  CVsList<CVsIPAddress> m_cExpectedSources;
  // The local address the Test I answer arrived on: the first socket. Every
  // later answer must arrive there too, the keep-alive probe's above all,
  // since a server that ignores RESPONSE-ADDRESS answers the second socket.
  CVsIPAddress m_cFirstLocal;
  // The millisecond clock; tests put an emulated one here.
  uint64_t (*m_pfnClock)();

 private:
  void OnStageTimeout();
  void OnAnswer(const CVsIPAddress &local, const CVsIPAddress &mapped, const CVsIPAddress &changed);
  void RunHTTPFallback();
  void NewTransactionID();
  bool IsThisMachine(const CVsIPAddress &local, const CVsIPAddress &mapped) const;
};
