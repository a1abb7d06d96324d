/*
 * Builds an empty relay message from a class id, so a caller holding only the id can get an object
 * of the matching class. The id-to-class table is written once, through QOR_CASE, from each
 * class's own kClassID.
 */
#include "nat/qormarshalcorvix.h"

IVsMarshal *QorCreateCorvixMessage(DWORD classId, void *) {
  switch (classId) {
// Each case is keyed on name::kClassID, so the ids live only in the class declarations. Two
// classes given the same id would produce duplicate case labels, and the file would not compile.
#define QOR_CASE(name) \
  case name::kClassID: \
    return new name();
    QOR_CASE(CQorMarshal_Corvix_Ping)
    QOR_CASE(CQorMarshal_Corvix_Version)
    QOR_CASE(CQorMarshal_Corvix_ChallengeReply)
    QOR_CASE(CQorMarshal_Corvix_Disconnect)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_Hello)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_Ready)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestSinglePort)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestEvenBasedPortPair)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestClosePort)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestSendPacket)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestTestUDPRedirectPortCheck)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestBindRedirectPortUDPToIP)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestBindTestUDPRedirectPortReply)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestBindUDPRedirectPortPacketForward)
    QOR_CASE(CQorMarshal_Corvix_ClientToServer_RequestSelvaneSecureConversationKey)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_Challenge)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_Ready)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_ReplyPortRequest)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_NotifyPacketArrived)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_ReplyTestUDPRedirectPortCheck)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_ReplyBindTestUDPRedirectPortReply)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_NotifyServerSupport)
    QOR_CASE(CQorMarshal_Corvix_ServerToClient_ReplySelvaneSecureConversationKey)
#undef QOR_CASE
    default:
      // A class declared in the header but not listed above also ends up here and gives null.
      return nullptr;
  }
}
