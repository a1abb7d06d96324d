/*
 * Converts CQorStunMessage between its fields and classic STUN or RFC 5389 datagrams. ParseFrom
 * checks the header, walks the type-length-value attributes into the fields, and empties the
 * message on any malformed part. GenerateStunMessageBlob sizes the message with GetBlobSize,
 * writes it through a bounded writer, and drops it unless the writer ends exactly at that size. A
 * shared secret, when set, keys the MESSAGE-INTEGRITY HMAC-SHA1 both when checking and when
 * writing. Empty resets every field except the secret and draws a fresh transaction ID carrying
 * the magic cookie.
 */
#include "nat/qorstunmessage.h"

#include <cstring>
#include <new>

#include "foundation/vsbyteorder.h"
#include "foundation/vsdigestcore.h"
#include "foundation/vssystem.h"

namespace {

// Rounds up to a multiple of four: 0 gives 0, 5 gives 8, 8 stays 8.
uint32_t Padded(uint32_t n) { return (n + 3u) & ~3u; }

// A type outside this list fails ParseFrom before any attribute is read.
bool IsKnownType(uint32_t type) {
  switch (type) {
    case CQorStunMessage::kBindingRequest:
    case CQorStunMessage::kBindingResponse:
    case CQorStunMessage::kBindingErrorResponse:
    case CQorStunMessage::kSharedSecretRequest:
    case CQorStunMessage::kSharedSecretResponse:
    case CQorStunMessage::kSharedSecretErrorResponse:
      return true;
    default:
      return false;
  }
}

// Bounded writer into the zero-filled output buffer.
class CStunWriter {
 public:
  // Writes past the buffer are dropped but still advance m_at. A size mismatch therefore shows up
  // as At() != total instead of running past the buffer.
  CStunWriter(unsigned char *buffer, uint32_t size) : m_p(buffer), m_size(size) {}
  void Put8(uint32_t v) {
    if (m_at < m_size)
      m_p[m_at] = static_cast<unsigned char>(v);
    ++m_at;
  }
  void Put16(uint32_t v) {
    // Big-endian: Put32(0x12345678) emits 12 34 56 78.
    Put8(v >> 8);
    Put8(v);
  }
  void Put32(uint32_t v) {
    Put16(v >> 16);
    Put16(v);
  }
  // Emits count bytes, then zeros up to paddedTo. Callers pass Padded(count), so none of the bytes
  // are cut.
  void PutBytes(const unsigned char *bytes, uint32_t count, uint32_t paddedTo) {
    for (uint32_t i = 0; i < paddedTo; ++i)
      Put8(i < count ? bytes[i] : 0);
  }
  uint32_t At() const { return m_at; }
  unsigned char *Data() { return m_p; }

 private:
  unsigned char *m_p;
  uint32_t m_size;
  uint32_t m_at = 0;
};

// An empty address writes nothing. This matches GetBlobSize, which counts 12 bytes (4 of header, 8
// of value) only for non-empty addresses.
void PutAddress(CStunWriter &w, uint16_t type, const CVsIPAddress &address) {
  if (address.IsAddressEmpty())
    return;
  w.Put16(type);
  w.Put16(8);
  w.Put8(0);
  w.Put8(1);
  w.Put16(address.GetPort());
  w.Put32(address.GetAddress());
}

// Address value: zero byte, family 1, port, IPv4 address; port or address 0 is malformed.
bool ReadAddress(const unsigned char *value, uint32_t length, CVsIPAddress *address) {
  // Only the first 8 bytes are read and value[0] is not checked; longer values pass with the rest
  // ignored.
  if (length < 8 || value[1] != 1)
    return false;
  uint16_t port = VsGetBE16(value + 2);
  uint32_t ip = VsGetBE32(value + 4);
  if (port == 0 || ip == 0)
    return false;
  address->SetAddress(ip, port);
  return true;
}

// The previous copy is freed first, so Empty's SetUsername(nullptr, 0) releases it. A null pointer
// or zero length leaves the field empty.
void CopyBytes(unsigned char **field, uint32_t *count, const unsigned char *bytes, uint32_t n) {
  delete[] *field;
  *field = nullptr;
  *count = 0;
  if (!bytes || n == 0)
    return;
  *field = new unsigned char[n];
  memcpy(*field, bytes, n);
  *count = n;
}

}  // namespace

// The pointers are null before Empty runs because Empty frees through CopyBytes. With
// m_dwSecretSize at 0, no secret is used until SetSharedSecret.
CQorStunMessage::CQorStunMessage()
    : m_pbyUsername(nullptr), m_dwUsernameSize(0), m_pbyPassword(nullptr), m_dwPasswordSize(0),
      m_dwSecretSize(0) {
  Empty();
}

CQorStunMessage::~CQorStunMessage() {
  // Empty leaves the secret alone, so the destructor wipes it here.
  Empty();
  memset(m_abySecret, 0, sizeof m_abySecret);
}

void CQorStunMessage::Init() {
  m_pbyUsername = nullptr;
  m_dwUsernameSize = 0;
  m_pbyPassword = nullptr;
  m_dwPasswordSize = 0;
  Empty();
}

void CQorStunMessage::Destroy() { Empty(); }

// If no GUID can be made, the ID is all zero apart from the cookie.
void CQorStunMessage::NewTransactionID(_GUID &id) {
  if (FAILED(VsCreateGUID(id)))
    memset(&id, 0, sizeof id);
  // Sent in memory order: Data1's little-endian bytes are the cookie's
  // big-endian ones.
  id.Data1 = (kMagicCookie >> 24) | ((kMagicCookie >> 8) & 0xFF00u) | ((kMagicCookie << 8) & 0xFF0000u) |
             (kMagicCookie << 24);
}

void CQorStunMessage::Empty() {
  m_dwMessageType = kNoMessage;
  // Every emptied message gets a new ID, so a sender that needs a given ID assigns it after
  // construction, as the discovery check's Tick does.
  NewTransactionID(m_tTransactionID);
  m_cMappedAddress.Empty();
  m_cResponseAddress.Empty();
  m_cChangedAddress.Empty();
  m_cSourceAddress.Empty();
  m_cReflectedFrom.Empty();
  m_bChangeIP = m_bChangePort = false;
  SetUsername(nullptr, 0);
  SetPassword(nullptr, 0);
  m_bHasIntegrity = false;
  memset(m_abyIntegrity, 0, sizeof m_abyIntegrity);
  m_dwErrorCode = 0;
  m_cReasonPhrase = CVsString();
  m_cUnknownAttributes.RemoveAll();
}

void CQorStunMessage::SetUsername(const unsigned char *bytes, uint32_t count) {
  CopyBytes(&m_pbyUsername, &m_dwUsernameSize, bytes, count);
}

void CQorStunMessage::SetPassword(const unsigned char *bytes, uint32_t count) {
  CopyBytes(&m_pbyPassword, &m_dwPasswordSize, bytes, count);
}

void CQorStunMessage::SetSharedSecret(const unsigned char *secret, uint32_t length) {
  memset(m_abySecret, 0, sizeof m_abySecret);
  // A secret longer than kMaxSecretSize is cut to that size; a null secret leaves none.
  m_dwSecretSize = secret ? (length < kMaxSecretSize ? length : kMaxSecretSize) : 0;
  if (m_dwSecretSize)
    memcpy(m_abySecret, secret, m_dwSecretSize);
}

bool CQorStunMessage::ComputeIntegrity(const unsigned char *text, uint32_t length,
                                       unsigned char digest[kIntegritySize]) const {
  // The text is zero-padded to a multiple of 64 bytes before hashing.
  uint32_t padded = (length + 63u) & ~63u;
  // The () zero-fills the buffer, which supplies the padding. Example: 44 bytes of text are hashed
  // as 64, and 64 stay 64. A length of 0 allocates 1 byte but hashes none.
  unsigned char *buffer = new (std::nothrow) unsigned char[padded ? padded : 1]();
  if (!buffer)
    return false;
  memcpy(buffer, text, length);
  // The key is the first m_dwSecretSize bytes of m_abySecret, and the result is whatever the hash
  // call reports.
  bool ok = hmac_sha1_rfc2104(buffer, padded, m_abySecret, m_dwSecretSize, digest);
  delete[] buffer;
  return ok;
}

bool CQorStunMessage::ParseFrom(const unsigned char *data, uint32_t length, uint32_t *consumed) {
  if (consumed)
    *consumed = 0;
  // Emptying here, and again in fail, means a rejected datagram leaves no partly filled fields
  // behind.
  Empty();
  auto fail = [this]() {
    Empty();
    return false;
  };
  if (!data || length < kHeaderSize)
    return fail();
  uint32_t type = VsGetBE16(data);
  if (!IsKnownType(type))
    return fail();
  m_dwMessageType = type;
  // A header length other than the datagram's own means it was cut or padded
  // on the way: none of it is trusted.
  uint32_t declared = VsGetBE16(data + 2);
  // Example: a datagram of kHeaderSize + 24 bytes must declare 24. The subtraction cannot wrap
  // because length was checked against kHeaderSize above.
  if (declared != length - kHeaderSize)
    return fail();
  const unsigned char *id = data + 4;
  // The ID bytes are read little-endian into Data1 to Data3, the inverse of the writer below. An
  // ID that went out therefore comes back as an equal _GUID.
  m_tTransactionID.Data1 = static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
                           static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
  m_tTransactionID.Data2 = static_cast<uint16_t>(id[4] | id[5] << 8);
  m_tTransactionID.Data3 = static_cast<uint16_t>(id[6] | id[7] << 8);
  memcpy(m_tTransactionID.Data4, id + 8, 8);
  // The cookie test reads the same four bytes big-endian; NewTransactionID arranges them so every
  // ID made here passes it.
  const bool rfc5389 = VsGetBE32(id) == kMagicCookie;
  CVsIPAddress xorMapped, other;

  uint32_t at = kHeaderSize;
  while (at < length) {
    // Fewer than 4 trailing bytes cannot hold an attribute header, so the whole datagram is
    // refused.
    if (length - at < 4)
      return fail();
    uint32_t attr = VsGetBE16(data + at);
    uint32_t size = VsGetBE16(data + at + 2);
    at += 4;
    // Comparing with length - at, rather than computing at + size, keeps the test from
    // overflowing.
    if (size > length - at)
      return fail();
    const unsigned char *value = data + at;
    switch (attr) {
      case kAttrMappedAddress:
        if (!ReadAddress(value, size, &m_cMappedAddress))
          return fail();
        break;
      case kAttrResponseAddress:
        if (!ReadAddress(value, size, &m_cResponseAddress))
          return fail();
        break;
      case kAttrSourceAddress:
        if (!ReadAddress(value, size, &m_cSourceAddress))
          return fail();
        break;
      case kAttrChangedAddress:
        if (!ReadAddress(value, size, &m_cChangedAddress))
          return fail();
        break;
      case kAttrReflectedFrom:
        if (!ReadAddress(value, size, &m_cReflectedFrom))
          return fail();
        break;
      // XOR-MAPPED-ADDRESS counts only in RFC 5389 messages. The port is XORed with the cookie's
      // high 16 bits and the address with the whole cookie. A zero port or address is refused both
      // before and after the XOR.
      case kAttrXorMappedAddress:
        if (!rfc5389)
          break;
        if (!ReadAddress(value, size, &xorMapped))
          return fail();
        xorMapped.SetAddress(xorMapped.GetAddress() ^ kMagicCookie,
                             static_cast<uint16_t>(xorMapped.GetPort() ^ (kMagicCookie >> 16)));
        if (xorMapped.GetAddress() == 0 || xorMapped.GetPort() == 0)
          return fail();
        break;
      case kAttrOtherAddress:
        // OTHER-ADDRESS is read only in RFC 5389 messages and is skipped otherwise.
        if (rfc5389 && !ReadAddress(value, size, &other))
          return fail();
        break;
      case kAttrChangeRequest: {
        // A CHANGE-REQUEST with no flag set is refused. Bit 0x04 asks to change the IP, 0x02 the
        // port.
        if (size < 4)
          return fail();
        uint32_t flags = VsGetBE32(value);
        if (flags == 0)
          return fail();
        m_bChangeIP = (flags & 0x04) != 0;
        m_bChangePort = (flags & 0x02) != 0;
        break;
      }
      case kAttrUsername:
      case kAttrPassword:
        // An empty USERNAME or PASSWORD makes the whole message fail.
        if (size == 0)
          return fail();
        if (attr == kAttrUsername)
          SetUsername(value, size);
        else
          SetPassword(value, size);
        break;
      case kAttrMessageIntegrity:
        if (size != kIntegritySize)
          return fail();
        memcpy(m_abyIntegrity, value, kIntegritySize);
        m_bHasIntegrity = true;
        if (HasSharedSecret()) {
          unsigned char digest[kIntegritySize];
          // at - 4 is where this attribute's header starts, so the hash covers the message header
          // and every attribute before this one. Without a shared secret the value is kept
          // unchecked. Attributes after it are still parsed.
          if (!ComputeIntegrity(data, at - 4, digest) || memcmp(digest, value, kIntegritySize) != 0)
            return fail();
        }
        break;
      case kAttrErrorCode: {
        if (size < 4)
          return fail();
        // The class sits in the low 3 bits of byte 2 and the number in byte 3: bytes 04 14 give 4
        // × 100 + 20 = 420.
        uint32_t errorClass = value[2] & 0x07u;
        uint32_t number = value[3];
        if (errorClass > 6 || number > 99)
          return fail();
        m_dwErrorCode = errorClass * 100 + number;
        const unsigned char *reason = value + 4;
        uint32_t reasonSize = 0;
        // The reason ends at the first zero byte or at the value's end, so zero padding is left
        // out.
        while (reasonSize < size - 4 && reason[reasonSize] != 0)
          ++reasonSize;
        m_cReasonPhrase = CVsString(reinterpret_cast<const char *>(reason), static_cast<int>(reasonSize));
        break;
      }
      case kAttrUnknownAttributes:
        m_cUnknownAttributes.RemoveAll();
        // A later UNKNOWN-ATTRIBUTES replaces an earlier one. An odd trailing byte is ignored. A
        // type equal to the one just added is dropped, which removes the writer's padding repeat;
        // a leading 0 is dropped as well.
        for (uint32_t i = 0; i + 2 <= size; i += 2) {
          uint16_t v = VsGetBE16(value + i);
          uint16_t last = m_cUnknownAttributes.IsEmpty() ? 0 : m_cUnknownAttributes.GetTail();
          if (v != last)
            m_cUnknownAttributes.AddTail(v);
        }
        break;
      default:
        break;
    }
    // RFC 5389 pads every value to four bytes; the last one may end the
    // datagram unpadded.
    at += rfc5389 ? (Padded(size) < length - at ? Padded(size) : length - at) : size;
  }
  // XOR-MAPPED-ADDRESS is what address-rewriting middle boxes leave alone.
  if (!xorMapped.IsAddressEmpty())
    m_cMappedAddress = xorMapped;
  // OTHER-ADDRESS stands in for CHANGED-ADDRESS only when the latter was absent.
  if (m_cChangedAddress.IsAddressEmpty() && !other.IsAddressEmpty())
    m_cChangedAddress = other;
  // On success the whole datagram counts as consumed.
  if (consumed)
    *consumed = length;
  return true;
}

// Requests need no attributes to be valid. Error responses need a code from 100 to 699, and a 420
// must also list at least one unknown attribute.
bool CQorStunMessage::IsValidMessage() const {
  switch (m_dwMessageType) {
    case kBindingRequest:
    case kSharedSecretRequest:
    case kSharedSecretResponse:
      return true;
    case kBindingResponse:
      // An RFC 5389 server without a second address sends no changed address.
      return !m_cMappedAddress.IsAddressEmpty();
    case kBindingErrorResponse:
    case kSharedSecretErrorResponse:
      if (m_dwErrorCode < 100 || m_dwErrorCode > 699)
        return false;
      return m_dwErrorCode != 420 || !m_cUnknownAttributes.IsEmpty();
    default:
      return false;
  }
}

// Decided by the message type alone, whatever the error code holds.
bool CQorStunMessage::IsErrorMessaage() const {
  return m_dwMessageType == kBindingErrorResponse || m_dwMessageType == kSharedSecretErrorResponse;
}

bool CQorStunMessage::HasChangeRequestAttribute() const { return m_bChangeIP || m_bChangePort; }

// Must count exactly what GenerateStunMessageBlob writes. Example: a Binding Request with both
// change flags and a 5-byte username takes kHeaderSize + 8 + 4 + 8 bytes.
uint32_t CQorStunMessage::GetBlobSize() const {
  uint32_t size = kHeaderSize;
  for (const CVsIPAddress *a : {&m_cMappedAddress, &m_cResponseAddress, &m_cChangedAddress,
                                &m_cSourceAddress, &m_cReflectedFrom})
    if (!a->IsAddressEmpty())
      size += 12;
  if (HasChangeRequestAttribute())
    size += 8;
  if (m_pbyUsername && m_dwUsernameSize)
    size += 4 + Padded(m_dwUsernameSize);
  if (m_pbyPassword && m_dwPasswordSize)
    size += 4 + Padded(m_dwPasswordSize);
  // An error takes 4 bytes of attribute header, 4 of class and number, and the padded reason: a
  // 7-byte reason gives 8 + 8 = 16.
  if (m_dwErrorCode)
    size += 8 + Padded(static_cast<uint32_t>(m_cReasonPhrase.GetLength()));
  if (!m_cUnknownAttributes.IsEmpty())
    size += 4 + Padded(2 * m_cUnknownAttributes.GetCount());
  if (WritesIntegrity())
    size += 4 + kIntegritySize;
  return size;
}

void CQorStunMessage::GenerateStunMessageBlob(unsigned char **blob, uint32_t *size) const {
  if (blob)
    *blob = nullptr;
  if (size)
    *size = 0;
  // An invalid message, such as a Binding Response with no mapped address, gives no blob.
  if (!blob || !size || !IsValidMessage())
    return;
  uint32_t total = GetBlobSize();
  // The header's length field is 16 bits.
  if (total - kHeaderSize > 0xFFFF)
    return;
  // The buffer is zero-filled, so any byte the writer skips stays 0.
  unsigned char *buffer = new (std::nothrow) unsigned char[total]();
  if (!buffer)
    return;
  CStunWriter w(buffer, total);
  w.Put16(m_dwMessageType);
  // The length excludes the header.
  w.Put16(total - kHeaderSize);
  const _GUID &id = m_tTransactionID;
  // Data1 to Data3 go out low byte first, which puts the cookie from NewTransactionID in network
  // order.
  w.Put8(id.Data1);
  w.Put8(id.Data1 >> 8);
  w.Put8(id.Data1 >> 16);
  w.Put8(id.Data1 >> 24);
  w.Put8(id.Data2);
  w.Put8(id.Data2 >> 8);
  w.Put8(id.Data3);
  w.Put8(id.Data3 >> 8);
  w.PutBytes(id.Data4, 8, 8);

  PutAddress(w, kAttrMappedAddress, m_cMappedAddress);
  PutAddress(w, kAttrResponseAddress, m_cResponseAddress);
  if (HasChangeRequestAttribute()) {
    w.Put16(kAttrChangeRequest);
    w.Put16(4);
    w.Put32((m_bChangeIP ? 0x04u : 0u) | (m_bChangePort ? 0x02u : 0u));
  }
  PutAddress(w, kAttrChangedAddress, m_cChangedAddress);
  PutAddress(w, kAttrSourceAddress, m_cSourceAddress);
  // The length field carries the padded size, so a reader receives the zero padding as part of the
  // value.
  if (m_pbyUsername && m_dwUsernameSize) {
    w.Put16(kAttrUsername);
    w.Put16(Padded(m_dwUsernameSize));
    w.PutBytes(m_pbyUsername, m_dwUsernameSize, Padded(m_dwUsernameSize));
  }
  if (m_pbyPassword && m_dwPasswordSize) {
    w.Put16(kAttrPassword);
    w.Put16(Padded(m_dwPasswordSize));
    w.PutBytes(m_pbyPassword, m_dwPasswordSize, Padded(m_dwPasswordSize));
  }
  if (m_dwErrorCode) {
    uint32_t reason = static_cast<uint32_t>(m_cReasonPhrase.GetLength());
    w.Put16(kAttrErrorCode);
    w.Put16(4 + Padded(reason));
    w.Put16(0);
    // A 420 goes out as class byte 4 and number byte 20.
    w.Put8((m_dwErrorCode / 100) & 0x07u);
    w.Put8(m_dwErrorCode % 100);
    w.PutBytes(reinterpret_cast<const unsigned char *>(static_cast<const char *>(m_cReasonPhrase)), reason,
               Padded(reason));
  }
  if (!m_cUnknownAttributes.IsEmpty()) {
    // An odd count repeats the last type to fill the four-byte word; the
    // parser drops the repeat again.
    uint32_t count = m_cUnknownAttributes.GetCount();
    w.Put16(kAttrUnknownAttributes);
    w.Put16(Padded(2 * count));
    uint16_t last = 0;
    for (auto pos = m_cUnknownAttributes.GetHeadPosition(); pos;) {
      last = m_cUnknownAttributes.GetNext(pos);
      w.Put16(last);
    }
    if (count % 2)
      w.Put16(last);
  }
  PutAddress(w, kAttrReflectedFrom, m_cReflectedFrom);
  if (WritesIntegrity()) {
    unsigned char digest[kIntegritySize];
    // The digest covers every byte written so far, including the header with its final length, so
    // MESSAGE-INTEGRITY has to be the last attribute written.
    if (!ComputeIntegrity(buffer, w.At(), digest)) {
      delete[] buffer;
      return;
    }
    w.Put16(kAttrMessageIntegrity);
    w.Put16(kIntegritySize);
    w.PutBytes(digest, kIntegritySize, kIntegritySize);
  }
  // On success the caller receives a new[] buffer and must release it with delete[]; the discovery
  // check hands it to its sink.
  if (w.At() != total) {  // size and writer disagree: never send a half-filled message
    delete[] buffer;
    return;
  }
  *blob = buffer;
  *size = total;
}
