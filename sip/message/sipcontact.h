// One address with display name and contact parameters (name-addr or
// addr-spec): From, To, Contact, Route, Record-Route, Refer-To, Referred-By.
#pragma once

#include "sip/message/sipurl.h"

class CQorContact {
public:
  CVsString m_cDisplayName;
  CQorSIPURL m_url;
  double m_dQ;
  bool m_bAction;
  DWORD m_dwAction;
  bool m_bExpires;
  DWORD m_dwExpires;
  CVsString m_cExpires;
  CVsString m_cTag;
  bool m_bBrackets;
  bool m_bQuotedName;
  // The address as received when it is of another scheme than sip (tel:,
  // sips:, http: ...): the URI is then empty and this prints in its place.
  CVsString m_cOtherURI;
  // The entry as received and how it printed when parsed: the writer echoes
  // the received text while the entry is unchanged.
  CVsString m_cRawText;
  CVsString m_cRawPrinted;

  CQorContact();
  // A contact of the default fields holding a copy of the URI.
  explicit CQorContact(const CQorSIPURL &url);
  CQorContact(const CQorContact &other);
  virtual ~CQorContact();
  CQorContact &operator=(const CQorContact &other);

  void Init();
  void Destroy();
  void Empty() { Destroy(); }
  void MakeThreadUnique();

  // Parses one entry of a comma-separated list at the cursor (up to end, or
  // the text's NUL when end is null) and moves the cursor to the next entry.
  // Returns false for a malformed entry; valid tells whether the entry holds a
  // usable SIP address.
  bool ParseFrom(const char *&cursor, bool &valid, const char *end = nullptr);

  operator CVsString() const;
  CVsString Print() const;
  operator CQorSIPURL() const { return m_url; }
  void StripPort();

private:
  // Every field but the URI.
  void CopyFieldsFrom(const CQorContact &other);
};

bool QorNeedsQuoting(const CVsString &text);
CVsString QorQuoteIfNeeded(const CVsString &text, bool force);
