// One SIP account ("proxy"), 0 to 9, as read from the settings group
// "general:" + entry + N: identity, secrets, servers with their resolved
// addresses, voice-mail and forward-to URIs, NAT choices and dial prefixes.
// Also the validators that normalise what the user types into those fields.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "portability/win32types.h"
#include "sip/message/sipcontact.h"
#include "sip/message/sipurl.h"

#include <cstdint>

// Normalise text in place; fallback is what an invalid text becomes.
void QorValidatePIN(CVsString &text, const CVsString &fallback);
void QorValidateUsername(CVsString &text, const CVsString &fallback);
void QorValidateName(CVsString &text, const CVsString &fallback);
void QorValidateHost(CVsString &text, const CVsString &fallback, bool allowPort);
void QorValidateNumberOnly(CVsString &text, const CVsString &fallback);
// Takes the next item off the front of list (items separated by "," and groups
// by separator).
CVsString QorParseNextComma(CVsString &list, const char *separator, bool skipLeading);
// Removes blanks, LF and tab at both ends (not CR).
void QorTrimSetting(CVsString &text);

class CQorProxyInfo {
 public:
  enum EProxyMode : uint32_t { eNever = 0, eAlways = 1, eAutomatic = 0xFFFFFFFFu };
  // Longest secret or digest user name taken, in bytes: what the password
  // store's block keeps.
  static constexpr int kMaxSecretLength = 1023;

  CQorProxyInfo();
  CQorProxyInfo(const CQorProxyInfo &other);
  virtual ~CQorProxyInfo();
  CQorProxyInfo &operator=(const CQorProxyInfo &other);

  void Init();
  void Destroy();
  void Empty();
  void CopyFrom(const CQorProxyInfo &other);
  bool IsEmpty() const;
  // A user name and a domain (or direct dialling) make a usable SIP
  // identity; the display name is optional.
  bool IsDataReady() const;
  // What a configured account lacks to be usable ("a user name", "a domain"
  // or both); empty when it is usable or when nothing is configured.
  CVsString GetMissingData() const;
  bool IsChanged() const { return m_bChanged; }
  void ClearChanged() { m_bChanged = false; }

  CVsString GetServerAssignedGloballyUniqueAccountID() const { return m_cAccountID; }
  CVsString GetUpdateUserSettingsURL() const { return m_cUpdateURL; }
  CVsString GetProviderWebURL() const { return m_cProviderWebURL; }
  CVsString GetUsername() const { return m_cUsername; }
  CVsString GetAuthorizationUsername() const;
  CVsString GetUsernameWithAliases() const;
  CVsString GetDisplayName() const { return m_cDisplayName; }
  CVsString GetPassword() const { return m_cPassword; }
  CVsString GetDomain() const { return m_cDomain; }
  CVsString GetProxyServerAsString() const { return m_cProxyServer; }
  CVsString GetOutBoundSIPProxyAsString() const { return m_cOutboundProxy; }
  CQorSIPURL GetVoiceMailServer() const { return m_voiceMail; }
  CQorSIPURL GetForwardTo() const { return m_forwardTo; }
  bool GetUseVoiceMail() const { return m_bUseVoiceMail; }
  bool GetProxyServerEnabled() const { return m_bProxyServerEnabled; }
  bool GetDirectDialIP() const { return m_bDirectDialIP; }
  CVsString GetDialPrefixesAsString() const;
  const CVsList<CVsString> &GetDialPrefixes() const { return m_dialPrefixes; }
  const CVsList<CVsString> &GetAliases() const { return m_aliases; }
  bool IsVoiceMailEnabled() const;
  bool IsForwardToEnabled() const;
  bool GetShouldRegister() const;
  EProxyMode GetUseInternalIPSetting() const { return m_eUseInternalIP; }
  EProxyMode GetShouldUseOutboundSIPProxySetting() const { return m_eUseOutboundProxy; }

  bool SetServerAssignedGloballyUniqueAccountID(const CVsString &text);
  bool SetUpdateUserSettingsURL(const CVsString &text);
  bool SetProviderWebURL(const CVsString &text);
  bool SetUsername(const CVsString &text);
  // Secrets and digest user names are kept byte for byte: only a NUL byte or
  // more than kMaxSecretLength bytes are refused (false, old value kept).
  bool SetAuthorizationName(const CVsString &text);
  bool SetPassword(const CVsString &text);
  bool SetDisplayName(const CVsString &text);
  bool SetDomain(const CVsString &text);
  bool SetProxyServer(const CVsString &text);
  bool SetOutBoundSIPProxy(const CVsString &text);
  bool SetVoiceMailServer(const CVsString &text);
  bool SetVoiceMailServer(const CQorSIPURL &url);
  bool SetForwardTo(const CVsString &text);
  bool SetForwardTo(const CQorSIPURL &url);
  bool SetUseVoiceMail(bool use);
  bool SetUseInternalIP(EProxyMode mode);
  bool SetShouldUseOutboundSIPProxy(EProxyMode mode);
  bool SetProxyServerEnabled(bool enabled);
  bool SetShouldRegister(int32_t value);
  bool SetDirectDialIP(bool direct);
  bool SetDialPrefixesFromString(const CVsString &text);

  // Resolved servers: the proxy by host lookup, or the domain's SRV targets
  // with the DNS servers of the network settings.
  void GetUDPProxyServers(CVsList<CVsIPAddress> &list, bool useCache);
  void GetUDPOutboundProxyServers(CVsList<CVsIPAddress> &list, bool useCache);
  bool HasProxyServers();
  // Whether the account names a proxy or a domain to find its servers by,
  // without looking anything up (for threads that must not wait on DNS).
  bool NamesProxyServers() const;
  // An owner that resolves the servers itself, away from its own thread,
  // hands the addresses in; the lookups above then only read what it handed
  // in (empty while nothing is known) and never wait on DNS.
  void SetAddressesSupplied(bool supplied) { m_bAddressesSupplied = supplied; }
  bool GetAddressesSupplied() const { return m_bAddressesSupplied; }
  void SetUDPProxyServers(const CVsList<CVsIPAddress> &list) { m_proxyAddresses = list; }
  void SetUDPOutboundProxyServers(const CVsList<CVsIPAddress> &list) { m_outboundAddresses = list; }
  bool GetUseInternalIP(int32_t natMode, const CVsIPAddress &address);
  bool GetShouldUseOutboundSIPProxy(int32_t natMode);
  // Whether the outbound proxy serves in this NAT mode once its addresses
  // are known.
  bool WouldUseOutboundSIPProxy(int32_t natMode) const;

  CQorContact GetSelfFrom(int32_t natMode, const CVsIPAddress &tunnel, const CVsIPAddress &local) const;
  CQorSIPURL GetSelfContact(int32_t natMode, const CVsIPAddress &tunnel, const CVsIPAddress &external,
                            const CVsIPAddress &internal, bool rport, const CVsIPAddress &peer,
                            uint16_t port);

 private:
  bool SetText(CVsString &field, const CVsString &value);
  bool SetHostField(CVsString &field, const CVsString &text, bool allowPort, bool *didChange);
  bool SetSecret(CVsString &field, const CVsString &text);
  bool SetURLText(CQorSIPURL &field, const CVsString &text);
  bool SetURL(CQorSIPURL &field, const CQorSIPURL &url);
  void Lookup(const CVsString &host, const char *service, CVsList<CVsIPAddress> &cache,
              CVsList<CVsIPAddress> &list, bool useCache);

  bool m_bProxyServerEnabled;
  CVsString m_cAccountID;
  CVsString m_cUpdateURL;
  CVsString m_cProviderWebURL;
  CVsString m_cUsername;
  CVsString m_cAuthorizationName;
  CVsString m_cDisplayName;
  CVsString m_cPassword;
  CVsString m_cDomain;
  CVsList<CVsIPAddress> m_proxyAddresses;
  CVsString m_cProxyServer;
  CVsList<CVsIPAddress> m_outboundAddresses;
  CVsString m_cOutboundProxy;
  bool m_bAddressesSupplied = false;
  CQorSIPURL m_voiceMail;
  CQorSIPURL m_forwardTo;
  bool m_bUseVoiceMail;
  CVsList<CVsString> m_aliases;
  EProxyMode m_eUseInternalIP;
  int32_t m_nShouldRegister;
  EProxyMode m_eUseOutboundProxy;
  bool m_bDirectDialIP;
  CVsList<CVsString> m_dialPrefixes;
  bool m_bChanged;
};

// Fills record from the settings of account index (0 to 9). Without force a
// value the record refuses ends the load: the record is emptied and the answer
// is false; so is an account that is not ready (no display name, or no user
// name and domain on a server account). changed tells whether anything differed.
bool QorGetProxyInfo(DWORD index, CQorProxyInfo &record, bool force, bool &changed);
