// CVsNumeric: numbers, truth values and GUIDs read out of text (settings
// values, SIP and SDP fields, port numbers). Each getter tells whether the
// whole text was a valid value of its type, so callers can fall back on
// defaults; nothing is logged.
#pragma once

#include "foundation/vsstring.h"
#include "portability/win32types.h"

#include <cstdint>

class CVsNumeric {
 public:
  CVsNumeric() : m_bStrict(false), m_nBase(0) {}
  CVsNumeric(const char *text) : m_strText(text), m_bStrict(false), m_nBase(0) {}
  CVsNumeric(const CVsString &text) : m_strText(text), m_bStrict(false), m_nBase(0) {}
  virtual ~CVsNumeric() {}

  // Signed decimal, or hexadecimal with "0x" when there is no sign; no
  // leading blanks; trailing blanks allowed. The out-argument is written only
  // on success.
  bool GetLong(LONG &value) const;
  bool GetShort(short &value) const;
  bool GetChar(char &value) const;
  // Unsigned decimal or "0x" hexadecimal; leading and trailing blanks
  // allowed; an empty or blank text fails.
  bool GetUnsignedLong(DWORD &value) const;
  bool GetUnsignedShort(unsigned short &value) const;
  bool GetUnsignedChar(unsigned char &value) const;
  // t, true, yes, oui / f, false, no, non (any case, trimmed), or a signed
  // number: non-zero is true.
  bool GetBool(bool &value) const;
  // A decimal floating-point text (C locale, blanks around allowed); empty,
  // partly parsed or out-of-range text fails and leaves the value alone.
  bool GetFloat(float &value) const;
  bool GetDouble(double &value) const;
  // Unsigned 64-bit decimal, ended by the text's end or a blank; 0 and false
  // for no digits, a non-digit or a value above 2^64 - 1.
  bool GetULONGLONG(unsigned long long &value) const;
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, braces and dashes optional;
  // the zero GUID and false when a group is incomplete.
  bool GetGUID(_GUID &guid) const;

  const CVsString &GetText() const { return m_strText; }

 private:
  bool ToInteger(uint32_t &magnitude, bool &negative, uint32_t maximum, uint32_t negMaximum) const;
  bool ToUnsigned(uint32_t &value, uint32_t maximum) const;

  CVsString m_strText;
  [[maybe_unused]] bool m_bStrict;  // parse options no caller sets
  [[maybe_unused]] int32_t m_nBase;
};
