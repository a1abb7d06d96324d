// Message classes of the relay and playlist protocols. A message is an ordered
// list of typed fields; each field is served by a nested helper object that
// sizes, writes, checks and reads that one field, so the declaration order is
// the order on the wire. The member prefix fixes the coding:
//
//   m_by  1 byte          m_w  16 bits, big-endian     m_t  GUID, 16 bytes
//   m_b   bool, 1 byte    m_dw 32 bits, big-endian     m_c  16-bit count + text
//   m_p   blob: 32-bit count + bytes (owned by the message)
//
// A message class is declared with the macros at the end:
//
//   QOR_MARSHAL_CLASS(CQorMarshal_Corvix_Version, 2)
//     QOR_MARSHAL_BYTE(m_byProtocolMajor)
//     ...
//   QOR_MARSHAL_CLASS_END()
#pragma once

#include <cstdint>

#include "foundation/vsmarshal.h"
#include "foundation/vsstream.h"
#include "foundation/vsstring.h"

// A blob field: a buffer the message owns and its byte count. A received blob
// has four zero bytes after its count.
struct TQorMarshalBlob {
  unsigned char *pData;
  DWORD dwLength;
};

class CQorMarshalMessage;

// One link of a message's field list.
struct STQorMarshalFieldNode {
  IVsMarshal *pHelper;
  STQorMarshalFieldNode *pNext;
};

// The codings, one per member prefix.
namespace QorMarshalKind {

struct Byte {
  typedef uint8_t Value;
  static void Init(Value &v) { v = 0; }
  static void Destroy(Value &) {}
  static DWORD Count(const Value &) { return 1; }
  static void Write(const Value &v, unsigned char *&c) { *c++ = v; }
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c) { v = *c++; }
};

struct Bool {
  typedef bool Value;
  static void Init(Value &v) { v = false; }
  static void Destroy(Value &) {}
  static DWORD Count(const Value &) { return 1; }
  static void Write(const Value &v, unsigned char *&c) { *c++ = v ? 1 : 0; }
  static bool Check(const unsigned char *&c, DWORD &remaining) { return Byte::Check(c, remaining); }
  // Any non-zero byte is true: a bool cannot hold other values.
  static void Read(Value &v, const unsigned char *&c) { v = *c++ != 0; }
};

struct Word {
  typedef uint16_t Value;
  static void Init(Value &v) { v = 0; }
  static void Destroy(Value &) {}
  static DWORD Count(const Value &) { return 2; }
  static void Write(const Value &v, unsigned char *&c);
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c);
};

struct DoubleWord {
  typedef uint32_t Value;
  static void Init(Value &v) { v = 0; }
  static void Destroy(Value &) {}
  static DWORD Count(const Value &) { return 4; }
  static void Write(const Value &v, unsigned char *&c);
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c);
};

// The GUID's 16-byte memory image (Data1-3 little-endian, Data4) reversed.
struct Guid {
  typedef _GUID Value;
  static void Init(Value &v);
  static void Destroy(Value &) {}
  static DWORD Count(const Value &) { return 16; }
  static void Write(const Value &v, unsigned char *&c);
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c);
};

// Texts longer than 65535 bytes cannot be counted: they go out cut at 65535.
struct String {
  typedef CVsString Value;
  static void Init(Value &v) { v = CVsString(); }
  static void Destroy(Value &v) { v = CVsString(); }
  static DWORD Count(const Value &v);
  static void Write(const Value &v, unsigned char *&c);
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c);
};

struct Blob {
  typedef TQorMarshalBlob Value;
  static void Init(Value &v) { v = TQorMarshalBlob{nullptr, 0}; }
  static void Destroy(Value &v);
  static DWORD Count(const Value &v) { return 4 + (v.pData ? v.dwLength : 0); }
  static void Write(const Value &v, unsigned char *&c);
  static bool Check(const unsigned char *&c, DWORD &remaining);
  static void Read(Value &v, const unsigned char *&c);
};

}  // namespace QorMarshalKind

// Base of every message class: the field list and the walks over it.
class CQorMarshalMessage : public IVsMarshal, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS

  void MarshalInit() override;
  void MarshalDestroy() override;
  DWORD MarshalCount() override;
  void Marshal(unsigned char *&cursor) override;
  bool UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) override;
  void Unmarshal(const unsigned char *&cursor) override;

  // Appends a field helper; called by the helpers' constructors.
  void AddField(STQorMarshalFieldNode *node);

 protected:
  CQorMarshalMessage() = default;

 private:
  STQorMarshalFieldNode *m_pFirst = nullptr;
  STQorMarshalFieldNode *m_pLast = nullptr;
};

// A field helper: serves one value member of the message that contains it.
template <class TKind>
class CQorMarshalField : public IVsMarshal, public CVsReference {
 public:
  VS_STREAM_REFERENCE_SLOTS
  CQorMarshalField(CQorMarshalMessage *owner, typename TKind::Value *value) : m_pValue(value) {
    m_tNode.pHelper = this;
    m_tNode.pNext = nullptr;
    owner->AddField(&m_tNode);
  }
  CQorMarshalField(const CQorMarshalField &) = delete;
  CQorMarshalField &operator=(const CQorMarshalField &) = delete;

  void MarshalInit() override { TKind::Init(*m_pValue); }
  void MarshalDestroy() override { TKind::Destroy(*m_pValue); }
  DWORD MarshalClassID() override { return 0; }
  DWORD MarshalCount() override { return TKind::Count(*m_pValue); }
  void Marshal(unsigned char *&cursor) override { TKind::Write(*m_pValue, cursor); }
  bool UnmarshalCheck(const unsigned char *&cursor, DWORD &remaining) override {
    return TKind::Check(cursor, remaining);
  }
  void Unmarshal(const unsigned char *&cursor) override { TKind::Read(*m_pValue, cursor); }

 private:
  typename TKind::Value *m_pValue;
  STQorMarshalFieldNode m_tNode;
};

#define QOR_MARSHAL_CLASS(name, id)                                  \
  class name : public CQorMarshalMessage {                           \
   public:                                                           \
    static constexpr DWORD kClassID = id;                            \
    name() { MarshalInit(); }                                        \
    ~name() override { MarshalDestroy(); }                           \
    name(const name &) = delete;                                     \
    name &operator=(const name &) = delete;                          \
    DWORD MarshalClassID() override { return kClassID; }

#define QOR_MARSHAL_FIELD_(kind, member)                                                   \
  class _CMarshalInternalHelper_##member : public CQorMarshalField<QorMarshalKind::kind> { \
   public:                                                                                \
    using CQorMarshalField<QorMarshalKind::kind>::CQorMarshalField;                       \
  };                                                                                      \
  _CMarshalInternalHelper_##member m_cHelper_##member{this, &member};                     \
                                                                                          \
 public:                                                                                  \
  QorMarshalKind::kind::Value member;

#define QOR_MARSHAL_BYTE(member) QOR_MARSHAL_FIELD_(Byte, member)
#define QOR_MARSHAL_BOOL(member) QOR_MARSHAL_FIELD_(Bool, member)
#define QOR_MARSHAL_WORD(member) QOR_MARSHAL_FIELD_(Word, member)
#define QOR_MARSHAL_DWORD(member) QOR_MARSHAL_FIELD_(DoubleWord, member)
#define QOR_MARSHAL_GUID(member) QOR_MARSHAL_FIELD_(Guid, member)
#define QOR_MARSHAL_STRING(member) QOR_MARSHAL_FIELD_(String, member)
#define QOR_MARSHAL_BLOB(member) QOR_MARSHAL_FIELD_(Blob, member)
#define QOR_MARSHAL_CLASS_END() \
  }                             \
  ;
