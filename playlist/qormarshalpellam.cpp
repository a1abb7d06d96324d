/*
 * Builds a new, empty playlist message object from a wire class id, so that a received frame can
 * be decoded into the right type. The context argument is not used, and an id that is not listed
 * gives null.
 */
#include "playlist/qormarshalpellam.h"

IVsMarshal *QorCreatePellamMessage(DWORD classId, void *) {
  switch (classId) {
// Each case returns a new object when the id matches that class's kClassID. A message added to the
// header needs its own line here, or it can never be received.
#define QOR_CASE(name) \
  case name::kClassID: \
    return new name();
    QOR_CASE(CQorMarshal_Pellam_Ping)
    QOR_CASE(CQorMarshal_Pellam_Version)
    QOR_CASE(CQorMarshal_Pellam_Disconnect)
    QOR_CASE(CQorMarshal_Pellam_ClientToServer_Hello)
    QOR_CASE(CQorMarshal_Pellam_ClientToServer_Ready)
    QOR_CASE(CQorMarshal_Pellam_ServerToClient_Ready)
    QOR_CASE(CQorMarshal_Pellam_ClientToServer_RequestPlayList)
    QOR_CASE(CQorMarshal_Pellam_ClientToServer_RequestVOXFileData)
    QOR_CASE(CQorMarshal_Pellam_ClientToServer_RequestReportPlayedFile)
    QOR_CASE(CQorMarshal_Pellam_ServerToClient_NotifyPlayListBegin)
    QOR_CASE(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEntry)
    QOR_CASE(CQorMarshal_Pellam_ServerToClient_NotifyPlayListEnd)
    QOR_CASE(CQorMarshal_Pellam_ServerToClient_NotifyVOXFileData)
#undef QOR_CASE
    default:
      return nullptr;
  }
}
