// The playlist protocol's messages. Ids 1, 2, 101, 200, 201 and 301 match the
// relay messages of the same name; the protocol runs on its own connection.
#pragma once

#include "nat/qormarshal.h"

// Ids under 200 are used in both directions. The client sends Version and Ping itself, and
// Dispatch takes them when they arrive. Ids 200, 201 and 400–402 are sent only by the client, and
// ServiceMessage refuses them on receipt. Ids 301 and 500–503 come from the service. In a
// Disconnect's m_dwReason, the top bit asks for a delayed close and the low 31 bits are the code.
// Codes 101 and 200 count as normal. Other codes from 100 to 199 are reported as login failures,
// and all remaining codes as disconnect failures.
QOR_MARSHAL_CLASS(CQorMarshal_Pellam_Ping, 1)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_Version, 2)
  QOR_MARSHAL_BYTE(m_byProtocolMajor)
  QOR_MARSHAL_BYTE(m_byProtocolMinor)
  QOR_MARSHAL_WORD(m_wVersionID)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_Disconnect, 101)
  QOR_MARSHAL_DWORD(m_dwReason)
  QOR_MARSHAL_STRING(m_cReasonPhrease)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ClientToServer_Hello, 200)
  QOR_MARSHAL_DWORD(m_dwLoginHow)
  QOR_MARSHAL_STRING(m_cUsername)
  QOR_MARSHAL_STRING(m_cHost)
  QOR_MARSHAL_GUID(m_tExistingSessionID)
  QOR_MARSHAL_DWORD(m_dwAlgorithm)
  QOR_MARSHAL_DWORD(m_dwDesiredSessionTimeoutInSeconds)
  QOR_MARSHAL_BLOB(m_pChallengeBlob)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ClientToServer_Ready, 201)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ServerToClient_Ready, 301)
  QOR_MARSHAL_DWORD(m_dwServerExternalIPAddress)
  QOR_MARSHAL_BOOL(m_bStartNewSession)
  QOR_MARSHAL_GUID(m_tServerAssignedSessionID)
  QOR_MARSHAL_DWORD(m_dwServerSessionTimeoutInSeconds)
  QOR_MARSHAL_WORD(m_wServerAssignedUDPRedirectPort)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ClientToServer_RequestPlayList, 400)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ClientToServer_RequestVOXFileData, 401)
  QOR_MARSHAL_GUID(m_tRequestID)
  QOR_MARSHAL_GUID(m_tFileID)
  QOR_MARSHAL_DWORD(m_dwDataOffsetInFile)
  QOR_MARSHAL_DWORD(m_dwBytesRequested)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ClientToServer_RequestReportPlayedFile, 402)
  QOR_MARSHAL_GUID(m_tGroupID)
  QOR_MARSHAL_GUID(m_tFileID)
  QOR_MARSHAL_DWORD(m_dwSuccessfulPlaysBegin)
  QOR_MARSHAL_DWORD(m_dwSuccessfulPlaysDuring)
  QOR_MARSHAL_DWORD(m_dwSuccessfulPlaysEnd)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin, 500)
  QOR_MARSHAL_DWORD(m_dwExpectedPlayListEntriesToFollow)
  QOR_MARSHAL_DWORD(m_dwPlayBeginAdEveryNCalls)
  QOR_MARSHAL_DWORD(m_dwPlayEndAdEveryNCalls)
  QOR_MARSHAL_DWORD(m_dwPlayDuringAdAfterNSecondsIntoCall)
  QOR_MARSHAL_DWORD(m_dwPlayDuringAdEveryNSecondsAfterFirstPlay)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry, 501)
  QOR_MARSHAL_GUID(m_tFileGroupID)
  QOR_MARSHAL_GUID(m_tFileID)
  QOR_MARSHAL_STRING(m_cFriendlyName)
  QOR_MARSHAL_DWORD(m_dwFileType)
  QOR_MARSHAL_DWORD(m_dwFileFormat)
  QOR_MARSHAL_DWORD(m_dwFileSizeInBytes)
  QOR_MARSHAL_DWORD(m_dwWeight)
  QOR_MARSHAL_DWORD(m_dwPlaysRemainingBegin)
  QOR_MARSHAL_DWORD(m_dwPlaysRemainingDuring)
  QOR_MARSHAL_DWORD(m_dwPlaysRemainingEnd)
  QOR_MARSHAL_STRING(m_cMessageText)
  QOR_MARSHAL_STRING(m_cMessageURL)
  QOR_MARSHAL_DWORD(m_dwMessageDisplayTimeInSeconds)
  QOR_MARSHAL_DWORD(m_dwMessageFlags)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd, 502)
QOR_MARSHAL_CLASS_END()

QOR_MARSHAL_CLASS(CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData, 503)
  QOR_MARSHAL_GUID(m_tRequestID)
  QOR_MARSHAL_DWORD(m_dwReadStatus)
  QOR_MARSHAL_BLOB(m_pBlob)
QOR_MARSHAL_CLASS_END()

// Makes an empty playlist message of a class id (one reference held by the
// caller), or null for an id outside the catalogue.
IVsMarshal *QorCreatePellamMessage(DWORD classId, void *context);
