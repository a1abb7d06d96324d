// One STUN (RFC 3489) message: parsed from a received datagram, or built from
// fields set by the caller and written as a datagram. The phone is only a
// client, but every attribute of the protocol is carried.
#pragma once

#include <cstdint>

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "net/vsipaddress.h"
#include "portability/win32types.h"

class CQorStunMessage {
 public:
  enum : uint16_t {
    kBindingRequest = 0x0001,
    kBindingResponse = 0x0101,
    kBindingErrorResponse = 0x0111,
    kSharedSecretRequest = 0x0002,
    kSharedSecretResponse = 0x0102,
    kSharedSecretErrorResponse = 0x0112,
    kNoMessage = 0xFFFF,
  };
  enum : uint16_t {
    kAttrMappedAddress = 1,
    kAttrResponseAddress = 2,
    kAttrChangeRequest = 3,
    kAttrSourceAddress = 4,
    kAttrChangedAddress = 5,
    kAttrUsername = 6,
    kAttrPassword = 7,
    kAttrMessageIntegrity = 8,
    kAttrErrorCode = 9,
    kAttrUnknownAttributes = 10,
    kAttrReflectedFrom = 11,
    // RFC 5389 and RFC 5780 answers.
    kAttrXorMappedAddress = 0x0020,
    kAttrOtherAddress = 0x802C,
  };
  // The first four transaction-id bytes of an RFC 5389 message.
  static constexpr uint32_t kMagicCookie = 0x2112A442;
  static constexpr uint32_t kHeaderSize = 20;
  static constexpr uint32_t kIntegritySize = 20;
  // Longest shared secret kept; longer ones are cut (HMAC hashes long keys anyway).
  static constexpr uint32_t kMaxSecretSize = 64;

  CQorStunMessage();
  ~CQorStunMessage();
  CQorStunMessage(const CQorStunMessage &) = delete;
  CQorStunMessage &operator=(const CQorStunMessage &) = delete;

  // A new random transaction id that begins with the magic cookie: RFC 5389
  // servers answer it, and RFC 3489 servers take it as any other id.
  static void NewTransactionID(_GUID &id);

  void Init();
  void Destroy();
  // Clears every field and draws a new random transaction id. The shared
  // secret is configuration, not content, and is kept.
  void Empty();

  // Parses one datagram. On success consumed is the datagram's length; on
  // failure it is 0 and the message is emptied. A message with the magic
  // cookie is read as RFC 5389 says: attributes padded to four bytes, the
  // mapped address from XOR-MAPPED-ADDRESS when there is one, and the changed
  // address from OTHER-ADDRESS when CHANGED-ADDRESS is absent. A header
  // length other than the datagram's fails.
  bool ParseFrom(const unsigned char *data, uint32_t length, uint32_t *consumed);
  // Hands over a new[] buffer of exactly GetBlobSize() bytes holding the
  // message, or null and size 0 for an invalid message.
  void GenerateStunMessageBlob(unsigned char **blob, uint32_t *size) const;

  bool IsValidMessage() const;
  bool IsErrorMessaage() const;
  bool HasChangeRequestAttribute() const;
  uint32_t GetBlobSize() const;

  // MESSAGE-INTEGRITY (RFC 2104 HMAC-SHA1 over the message padded to 64
  // bytes) needs a secret shared with the server. Without one the attribute is
  // neither written nor checked: received integrity is kept but not trusted.
  void SetSharedSecret(const unsigned char *secret, uint32_t length);
  bool HasSharedSecret() const { return m_dwSecretSize > 0; }

  // Copies count bytes (0 or null clears).
  void SetUsername(const unsigned char *bytes, uint32_t count);
  void SetPassword(const unsigned char *bytes, uint32_t count);
  const unsigned char *GetUsername() const { return m_pbyUsername; }
  uint32_t GetUsernameSize() const { return m_dwUsernameSize; }
  const unsigned char *GetPassword() const { return m_pbyPassword; }
  uint32_t GetPasswordSize() const { return m_dwPasswordSize; }

  uint32_t m_dwMessageType;
  _GUID m_tTransactionID;
  CVsIPAddress m_cMappedAddress;
  CVsIPAddress m_cResponseAddress;
  bool m_bChangeIP;
  bool m_bChangePort;
  CVsIPAddress m_cChangedAddress;
  CVsIPAddress m_cSourceAddress;
  bool m_bHasIntegrity;
  unsigned char m_abyIntegrity[kIntegritySize];
  uint32_t m_dwErrorCode;  // class * 100 + number; 0 when absent
  CVsString m_cReasonPhrase;
  CVsList<uint16_t> m_cUnknownAttributes;
  CVsIPAddress m_cReflectedFrom;

 private:
  bool WritesIntegrity() const { return m_bHasIntegrity && HasSharedSecret(); }
  bool ComputeIntegrity(const unsigned char *text, uint32_t length,
                        unsigned char digest[kIntegritySize]) const;

  unsigned char *m_pbyUsername;
  uint32_t m_dwUsernameSize;
  unsigned char *m_pbyPassword;
  uint32_t m_dwPasswordSize;
  unsigned char m_abySecret[kMaxSecretSize];
  uint32_t m_dwSecretSize;
};
