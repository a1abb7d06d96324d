// Predicates over the line states and NAT modes that the SIP engine, the media
// engine and the user interface share (IQorSIPProtocol::ESIPConnectionState and
// IQorSIPProtocol::ENATMode); they take any number a peer may pass.
#pragma once

#include "interfaces/vsinterfaces.h"

typedef IQorSIPProtocol::ESIPConnectionState ESIPConnectionState;
typedef IQorSIPProtocol::ENATMode ENATMode;

bool QorIsCalling(ESIPConnectionState state);
bool QorIsEstablished(ESIPConnectionState state);
bool QorIsConnected(ESIPConnectionState state);
bool QorIsStartingRTP(ESIPConnectionState state);
bool QorShouldRTPBeRunning(ESIPConnectionState state);
bool QorIsUsingCorvixForSIPSignalling(ENATMode mode);
bool QorIsUsingCorvixForRTP(ENATMode mode);
