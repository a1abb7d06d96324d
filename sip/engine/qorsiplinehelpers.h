// Helpers shared by the line code (state machine, outgoing and incoming
// calls, SDP glue). Engine thread only.
#pragma once

#include "sip/engine/qorsipprotocol.h"

#include <deque>
#include <vector>

typedef CQorSIPProtocol::TLineInfo TQorLine;

// State of the line code kept with the engine.
struct TQorLinesState {
  // Commands given while a transaction was reporting: a call must not start
  // a transaction (and tick) from inside its own report, so they wait for the
  // next engine tick.
  struct TDeferred {
    CVsString cCallID;
    CQorSIPCommand tCommand;
  };
  std::deque<TDeferred> listDeferred;
  int nReportDepth = 0;
};

TQorLinesState &QorLinesState(CQorSIPProtocol *engine);

// Marks the span of a transaction report: commands given inside wait.
class CQorReportScope {
 public:
  explicit CQorReportScope(CQorSIPProtocol *engine) : m_state(QorLinesState(engine)) { ++m_state.nReportDepth; }
  ~CQorReportScope() { --m_state.nReportDepth; }
  CQorReportScope(const CQorReportScope &) = delete;
  CQorReportScope &operator=(const CQorReportScope &) = delete;

 private:
  TQorLinesState &m_state;
};

// Gives the call of a Call-ID a command now, or after the current report.
// Dropped when the call does not exist.
void QorGiveCommand(CQorSIPProtocol *engine, const CVsString &callId, const CQorSIPCommand &command);
inline void QorGiveCommand(CQorSIPProtocol *engine, TQorLine *line, DWORD kind) {
  CQorSIPCommand c;
  c.m_dwKind = kind;
  QorGiveCommand(engine, line->m_cCallID, c);
}
// Runs the commands that waited for the end of a report.
void QorRunDeferredCommands(CQorSIPProtocol *engine);

// Every line record (live and closing), taken before a walk that may change
// the tables; QorLineAlive tells whether one is still there.
std::vector<TQorLine *> QorLineSnapshot(CQorSIPProtocol *engine);
bool QorLineAlive(CQorSIPProtocol *engine, TQorLine *line);

// The newest received INVITE of a call that is still unanswered.
CQorSIPRequest *QorFindUnansweredInvite(CQorSIPCall *call);
// Answers that INVITE with a final status at once (486, 480, 481, 488, 603).
bool QorAnswerIncomingInvite(CQorSIPProtocol *engine, CQorSIPCall *call, DWORD status);

// The text of a ui_messages key ("" when missing).
CVsString QorUIText(const char *key);
void QorLineMessage(CQorSIPProtocol *engine, TQorLine *line, int kind, const CVsString &text);
// Caller identity: display name and "user@host" of a party.
void QorCallerIdentity(const CQorContact &party, CVsString &name, CVsString &uriText);
// The line's codec flags: its dial-prefix copy, else the engine's.
const BYTE *QorLineCodecFlags(CQorSIPProtocol *engine, TQorLine *line);
// Drops a leading "sip:" (any case).
CVsString QorStripSipScheme(const CVsString &text);

// The line's state lies in [lo, hi] of the state enumeration's order.
inline bool QorStateIn(TQorLine *line, IQorSIPProtocol::ESIPConnectionState lo,
                       IQorSIPProtocol::ESIPConnectionState hi) {
  return line->m_eState >= lo && line->m_eState <= hi;
}

// A transfer or call target typed by the user: the whole text must parse as
// a URI with a host.
bool QorParseTargetURL(const char *text, CQorSIPURL &url);

// Transaction events handled by the outgoing-call code.
void QorHandleOwnInviteAnswer(CQorSIPProtocol *engine, const CQorSIPRequest *request);
void QorHandleOwnReferEnd(CQorSIPProtocol *engine, const CQorSIPRequest *request);
void QorHandleReferProgress(CQorSIPProtocol *engine, TQorLine *line, const CVsString &body);
void QorProgressToReferrers(CQorSIPProtocol *engine, TQorLine *line, const CQorSIPRequest *request);
