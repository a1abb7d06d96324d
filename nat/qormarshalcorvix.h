// The relay protocol's messages: class id, direction and fields in wire order.
// ClientToServer_ messages are sent only by the client, ServerToClient_ only
// by the server; the others go both ways.
#pragma once

#include "nat/qormarshal.h"

// Ping, ClientToServer_Ready and RequestBindUDPRedirectPortPacketForward register no helpers, so
// their field lists stay empty. Field sizes follow the coding table: Version takes 1 + 1 + 2 = 4
// bytes. Hello with a 5-byte username, a 9-byte host and an empty blob takes 4 + 7 + 11 + 16 + 4 +
// 4 + 4 = 50 bytes. Ids fall in bands: 1–2 and 100–101 for both directions, 200s for client to
// server, 300s for server to client. Every class here needs a QOR_CASE line in
// QorCreateCorvixMessage, or that factory returns null for its id.
QOR_MARSHAL_CLASS(CQorMarshal_Corvix_Ping, 1)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_Version, 2)
  QOR_MARSHAL_BYTE(m_byProtocolMajor)
  QOR_MARSHAL_BYTE(m_byProtocolMinor)
  QOR_MARSHAL_WORD(m_wVersionID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ChallengeReply, 100)
  QOR_MARSHAL_BLOB(m_pReplyChallengeBlob)
  QOR_MARSHAL_STRING(m_cSessionEncryptionKey)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_Disconnect, 101)
  QOR_MARSHAL_DWORD(m_dwReason)
  QOR_MARSHAL_STRING(m_cReasonPhrease)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_Hello, 200)
  QOR_MARSHAL_DWORD(m_dwLoginHow)
  QOR_MARSHAL_STRING(m_cUsername)
  QOR_MARSHAL_STRING(m_cHost)
  QOR_MARSHAL_GUID(m_tExistingSessionID)
  QOR_MARSHAL_DWORD(m_dwAlgorithm)
  QOR_MARSHAL_DWORD(m_dwDesiredSessionTimeoutInSeconds)
  QOR_MARSHAL_BLOB(m_pChallengeBlob)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_Ready, 201)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestSinglePort, 202)
  QOR_MARSHAL_GUID(m_tRequestID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestEvenBasedPortPair, 203)
  QOR_MARSHAL_GUID(m_tRequestID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestClosePort, 204)
  QOR_MARSHAL_WORD(m_wPort)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestSendPacket, 205)
  QOR_MARSHAL_WORD(m_wSendFromPort)
  QOR_MARSHAL_DWORD(m_dwDestinationIP)
  QOR_MARSHAL_WORD(m_wDestinationPort)
  QOR_MARSHAL_BLOB(m_pPacket)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestTestUDPRedirectPortCheck, 206)
  QOR_MARSHAL_GUID(m_tTestGUID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestBindRedirectPortUDPToIP, 207)
  QOR_MARSHAL_DWORD(m_dwOnlyAllowFromIPAddress)
  QOR_MARSHAL_WORD(m_wOnlyAllowFromPort)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestBindTestUDPRedirectPortReply, 208)
  QOR_MARSHAL_GUID(m_tTestGUID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestBindUDPRedirectPortPacketForward, 209)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ClientToServer_RequestSelvaneSecureConversationKey, 210)
  QOR_MARSHAL_STRING(m_cRemoteUserAtHost)
  QOR_MARSHAL_GUID(m_tConversationSessionGUID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_Challenge, 300)
  QOR_MARSHAL_DWORD(m_dwAlgorithm)
  QOR_MARSHAL_BLOB(m_pChallengeBlob)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_Ready, 301)
  QOR_MARSHAL_DWORD(m_dwServerExternalIPAddress)
  QOR_MARSHAL_BOOL(m_bStartNewSession)
  QOR_MARSHAL_GUID(m_tServerAssignedSessionID)
  QOR_MARSHAL_DWORD(m_dwServerSessionTimeoutInSeconds)
  QOR_MARSHAL_WORD(m_wServerAssignedUDPRedirectPort)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_ReplyPortRequest, 302)
  QOR_MARSHAL_GUID(m_tOriginalRequestID)
  QOR_MARSHAL_WORD(m_wPortBase)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived, 303)
  QOR_MARSHAL_WORD(m_wReceivedOnPort)
  QOR_MARSHAL_DWORD(m_dwSourceIP)
  QOR_MARSHAL_WORD(m_wSourcePort)
  QOR_MARSHAL_BLOB(m_pPacket)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_ReplyTestUDPRedirectPortCheck, 304)
  QOR_MARSHAL_DWORD(m_dwSourceIPAddress)
  QOR_MARSHAL_WORD(m_wSourcePort)
  QOR_MARSHAL_GUID(m_tTestGUID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_ReplyBindTestUDPRedirectPortReply, 305)
  QOR_MARSHAL_GUID(m_tTestGUID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_NotifyServerSupport, 306)
  QOR_MARSHAL_DWORD(m_dwSupportFlags)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Corvix_ServerToClient_ReplySelvaneSecureConversationKey, 307)
  QOR_MARSHAL_STRING(m_cRemoteUserAtHost)
  QOR_MARSHAL_GUID(m_tConversationSessionGUID)
  QOR_MARSHAL_DWORD(m_dwErrorCode)
  QOR_MARSHAL_STRING(m_cErrorReason)
  QOR_MARSHAL_STRING(m_cCipherKey)
QOR_MARSHAL_CLASS_END()

// Makes an empty relay message of a class id (one reference held by the
// caller), or null for an id outside the catalogue.
IVsMarshal *QorCreateCorvixMessage(DWORD classId, void *context);
