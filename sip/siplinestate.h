// Line states and NAT modes shared by the SIP engine, the media engine and the
// user interface, with the predicates over them. The engine's interface
// IQorSIPProtocol derives from IQorSIPProtocolTypes, so that the enumerations
// read as IQorSIPProtocol::ESIPConnectionState and IQorSIPProtocol::ENATMode.
#pragma once

#include "portability/win32types.h"

struct IQorSIPProtocolTypes {
  enum ESIPConnectionState : int32_t {
    eIdle = 0,
    eDialTone = 1,
    eDialToneDigits = 2,
    eIncomingStartingRTP = 3,
    eIncomingRTPReady = 4,
    eIncomingRinging = 5,
    eDialingStartingRTP = 6,
    eDialingRTPReady = 7,
    eConnecting = 8,
    eTrying = 9,
    eTryingSessionProgress = 10,
    eRinging = 11,
    eForwarding = 12,
    eQueued = 13,
    eAnswering = 14,
    eReestablishing = 15,
    eConnected = 16,
    ePlacingOnHold = 17,
    eCallOnHold = 18,
    eSendingToVoiceMail = 19,
    eBusy = 20,
    eReorder = 21,
    eIgnored = 22,
    eHangingUp = 23,
    eClosed = 24
  };

  enum ENATMode : int32_t {
    OpenIP = 0,
    FullConeNAT = 1,
    RestrictedConeNAT = 2,
    PortRestrictedConeNAT = 3,
    SymmetricNAT = 4,
    RestrictedFirewall = 5,
    SymmetricFirewall = 6,
    BlockedNAT = 7,
    CorvixWithoutRTP = 8,
    CorvixWithRTP = 9,
    SingleMappedPortSymmetricNAT = 10,
    PortRestrictedSingleMappedPortSymmetricNAT = 11,
    SingleMappedPortSymmetricFirewall = 12,
    PortRestrictedSingleMappedPortSymmetricFirewall = 13,
    NotDiscoveredNAT = 14
  };
};

typedef IQorSIPProtocolTypes::ESIPConnectionState ESIPConnectionState;
typedef IQorSIPProtocolTypes::ENATMode ENATMode;

bool QorIsCalling(ESIPConnectionState state);
bool QorIsEstablished(ESIPConnectionState state);
bool QorIsConnected(ESIPConnectionState state);
bool QorIsStartingRTP(ESIPConnectionState state);
bool QorShouldRTPBeRunning(ESIPConnectionState state);
bool QorIsUsingCorvixForSIPSignalling(ENATMode mode);
bool QorIsUsingCorvixForRTP(ENATMode mode);
