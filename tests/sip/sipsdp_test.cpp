// Writing and reading the phone's SDP against hand-written descriptions.
#include "sip/message/sipsdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The shipped table: g711u, g711a, gsm, g729 (never offered), iLBC, Speex.
std::vector<TSdpCodec> Table() {
  // The index of each entry in this vector is what nChosen, vPeerPayload, vFrame and vOffered are
  // indexed by. For example, iLBC is index 4 and speex is index 5, which is why the iLBC test
  // reads vFrame[4] and vFrame[5]. The fourth field sets the rank order 1 to 6 used when writing
  // an offer.
  return {
      {0, 0, "pcmu/8000", 1, true},   {8, 8, "pcma/8000", 2, true},
      {3, 3, "gsm/8000", 3, true},    {18, 18, "G729/8000", 4, false},
      {98, 98, "iLBC/8000", 5, true}, {97, 97, "speex/8000", 6, true},
  };
}

std::string Offer(const std::string &payloads, const std::string &extra,
                  const std::string &conn = "c=IN IP4 192.0.2.7\r\n") {
  return "v=0\r\no=bob 1 1 IN IP4 192.0.2.7\r\ns=-\r\n" + conn + "t=0 0\r\nm=audio 40000 RTP/AVP " +
         payloads + "\r\n" + extra;
}

// Turns the chosen table index back into its internal number, or -1 when no codec was chosen. A
// fresh Table() has the same contents, so indexing it matches what QorSdpRead was given.
int Chosen(const TSdpPeer &p) {
  return p.nChosen < 0 ? -1 : static_cast<int>(Table()[p.nChosen].dwInternal);
}

TEST(SdpRead, ChoosesThePeersFirstCommonCodec) {
  struct Case {
    const char *name;
    std::string sdp;
    int internal;   // chosen internal number, -1 none
    int peerPayload;  // payload the peer uses for the chosen codec
    int telephoneEvent;
  } cases[] = {
      {"pcmu pcma events", Offer("0 8 101", "a=rtpmap:101 telephone-event/8000\r\n"), 0, 0, 101},
      {"pcma only", Offer("8", ""), 8, 8, -1},
      {"order is the peer's", Offer("8 0", ""), 8, 8, -1},
      {"dynamic speex", Offer("99 101", "a=rtpmap:99 SPEEX/8000\r\na=rtpmap:96 telephone-event/8000\r\n"),
       97, 99, 96},
      {"dynamic without rtpmap is unknown", Offer("97", ""), -1, -1, -1},
      {"g722 only: nothing in common", Offer("9", "a=rtpmap:9 G722/8000\r\n"), -1, -1, -1},
      {"g729 is never taken", Offer("18", "a=rtpmap:18 G729/8000\r\n"), -1, -1, -1},
  };
  // In the dynamic speex case, payload 99 is matched through its rtpmap regardless of letter case,
  // so the internal number is 97 and the peer payload is 99. The telephone-event number 96 comes
  // from its rtpmap even though the m= line lists 101. Payload 97 without an rtpmap is not
  // matched, even though it equals the table's speex number.
  for (const Case &c : cases) {
    TSdpPeer p = QorSdpRead(c.sdp, Table(), false);
    EXPECT_TRUE(p.bHasAddress) << c.name;
    EXPECT_EQ(p.cAddress, "192.0.2.7") << c.name;
    EXPECT_EQ(p.wPort, 40000) << c.name;
    EXPECT_EQ(Chosen(p), c.internal) << c.name;
    if (p.nChosen >= 0) {
      // vPeerPayload keeps the peer's own number for each table entry, so an answer can reuse it.
      EXPECT_EQ(p.vPeerPayload[p.nChosen], c.peerPayload) << c.name;
    }
    EXPECT_EQ(p.nTelephoneEvent, c.telephoneEvent) << c.name;
  }
}

TEST(SdpRead, DirectionAndHold) {
  struct Case {
    const char *name;
    std::string extra;
    ESdpDirection dir;
    const char *address;
    int port;
  } cases[] = {
      {"none", "", ESdpDirection::eSendRecv, "192.0.2.7", 40000},
      {"sendrecv", "a=sendrecv\r\n", ESdpDirection::eSendRecv, "192.0.2.7", 40000},
      {"sendonly", "a=sendonly\r\n", ESdpDirection::eSendOnly, "0.0.0.0", 0},
      {"inactive", "a=inactive\r\n", ESdpDirection::eInactive, "0.0.0.0", 0},
      {"recvonly still receives", "a=recvonly\r\n", ESdpDirection::eRecvOnly, "192.0.2.7", 40000},
      {"bare newline is not read as hold", "a=sendonly\n", ESdpDirection::eSendRecv, "192.0.2.7", 40000},
  };
  for (const Case &c : cases) {
    TSdpPeer p = QorSdpRead(Offer("0", c.extra), Table(), false);
    EXPECT_EQ(p.eDirection, c.dir) << c.name;
    EXPECT_EQ(p.cAddress, c.address) << c.name;
    EXPECT_EQ(p.wPort, c.port) << c.name;
  }
}

// Accepted: a four-part dotted address with each part at most 255, optionally followed by a /ttl
// suffix. Rejected: a hostname, a three-part address, 300, IP6, or a missing c= line. A rejected
// address also leaves bHasMedia false and nChosen at -1.
TEST(SdpRead, OnlyNumericAddressesAreTaken) {
  struct Case {
    const char *conn;
    bool ok;
  } cases[] = {
      {"c=IN IP4 10.1.2.3\r\n", true},
      {"c=IN IP4 224.2.1.1/127\r\n", true},
      {"c=IN IP4 pbx.example.com\r\n", false},
      {"c=IN IP4 10.1.2\r\n", false},
      {"c=IN IP4 10.1.2.300\r\n", false},
      {"c=IN IP6 ::1\r\n", false},
      {"", false},
  };
  for (const Case &c : cases) {
    TSdpPeer p = QorSdpRead(Offer("0", "", c.conn), Table(), false);
    EXPECT_EQ(p.bHasAddress, c.ok) << c.conn;
    if (!c.ok) {
      EXPECT_FALSE(p.bHasMedia) << c.conn;
      EXPECT_EQ(p.nChosen, -1) << c.conn;
    }
  }
}

// Accepted frame values: 160, 240 and 480, with spaces around the = and a following ;-separated
// parameter allowed. Rejected, leaving 0: 1, 100, 560, negatives, anything overflowing 32 bits, a
// payload written 01 instead of 0, and an fmtp that does not start its line.
TEST(SdpRead, FrameParameterIsBounded) {
  struct Case {
    const char *fmtp;
    DWORD frame;
  } cases[] = {
      {"a=fmtp:0 frame=240\r\n", 240},
      {"a=fmtp:0 frame = 160; other=1\r\n", 160},
      {"a=fmtp:0 frame=480\r\n", 480},
      {"a=fmtp:0 frame=4000000000\r\n", 0},
      {"a=fmtp:0 frame=99999999999999999999999\r\n", 0},
      {"a=fmtp:0 frame=1\r\n", 0},
      {"a=fmtp:0 frame=100\r\n", 0},
      {"a=fmtp:0 frame=560\r\n", 0},
      {"a=fmtp:0 frame=-80\r\n", 0},
      {"a=fmtp:01 frame=240\r\n", 0},
      {"x a=fmtp:0 frame=240\r\n", 0},
      {"", 0},
  };
  for (const Case &c : cases) {
    TSdpPeer p = QorSdpRead(Offer("0", c.fmtp), Table(), false);
    // Asserting that pcmu was chosen first makes sure vFrame[0] is the entry that was read.
    ASSERT_EQ(Chosen(p), 0) << c.fmtp;
    EXPECT_EQ(p.vFrame[0], c.frame) << c.fmtp;
  }
}

// When pcma is switched off but is the only codec offered, it is still chosen (index 1). With "8
// 0" the allowed pcmu wins despite the peer's order, and the switched-off pcma is not marked as
// offered.
TEST(SdpRead, DisallowedCodecIsKeptWhenItIsTheOnlyOne) {
  std::vector<TSdpCodec> table = Table();
  table[1].bAllowed = false;  // pcma off
  EXPECT_EQ(QorSdpRead(Offer("8", ""), table, false).nChosen, 1);
  TSdpPeer both = QorSdpRead(Offer("8 0", ""), table, false);
  EXPECT_EQ(both.nChosen, 0);
  EXPECT_FALSE(both.vOffered[1]);
}

// When the last argument is true, telephone-event is dropped even though the peer offers it.
TEST(SdpRead, ForcedInBandIgnoresTelephoneEvents) {
  TSdpPeer p = QorSdpRead(Offer("0 101", "a=rtpmap:101 telephone-event/8000\r\n"), Table(), true);
  EXPECT_EQ(p.nTelephoneEvent, -1);
}

// Each body lacks a usable c= or m= line: an empty text, a truncated address, an address with no
// CRLF, an m= line with no port, a port above 65535, a non-numeric port, or formats placed on the
// next line.
TEST(SdpRead, MalformedTextsDoNotChooseACodec) {
  const char *bodies[] = {
      "", "c=IN IP4 ", "c=IN IP4 1.2.3.4", "c=IN IP4 1.2.3.4\r\nm=audio ",
      "c=IN IP4 1.2.3.4\r\nm=audio 99999 RTP/AVP 0\r\n", "c=IN IP4 1.2.3.4\r\nm=audio x RTP/AVP 0\r\n",
      "c=IN IP4 1.2.3.4\r\nm=audio 5000\r\n0 8\r\n",
  };
  for (const char *b : bodies) {
    TSdpPeer p = QorSdpRead(b, Table(), false);
    EXPECT_EQ(p.nChosen, -1) << b;
    EXPECT_FALSE(p.bHasMedia) << b;
  }
}

// Codec choice, direction, hold, basic mode and pAnswerTo are left at their defaults; DefaultOffer
// shows these give a sendrecv offer of every allowed codec.
TSdpWriteInput OfferInput() {
  TSdpWriteInput in;
  in.vCodecs = Table();
  in.cUser = "alice";
  in.dwSessionID = 7000;
  in.cAddress = "10.77.0.2";
  in.wPort = 8000;
  return in;
}

// Returns the m= line without its CRLF. It expects the line to be present.
std::string MLine(const std::string &sdp) {
  size_t m = sdp.find("m=audio ");
  return sdp.substr(m, sdp.find("\r\n", m) - m);
}

// With an empty digest the first write raises the version from 7000 to 7001. G729 is not allowed,
// so it is missing from both the m= line and the rtpmaps. Codecs appear in rank order, followed by
// telephone-event 101 with events 0-15.
TEST(SdpWrite, DefaultOffer) {
  std::string digest, sdp;
  DWORD version = 7000;
  ASSERT_TRUE(QorSdpWrite(OfferInput(), digest, version, sdp));
  EXPECT_EQ(sdp,
            "v=0\r\no=alice 7000 7001 IN IP4 10.77.0.2\r\ns=Fenwa\r\nc=IN IP4 10.77.0.2\r\nt=0 0\r\n"
            "m=audio 8000 RTP/AVP 0 8 3 98 97 101\r\n"
            "a=rtpmap:0 pcmu/8000\r\na=rtpmap:8 pcma/8000\r\na=rtpmap:3 gsm/8000\r\n"
            "a=rtpmap:98 iLBC/8000\r\na=rtpmap:97 speex/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n");
}

TEST(SdpWrite, VersionRisesByOneOnlyWhenTheSessionChanges) {
  TSdpWriteInput in = OfferInput();
  std::string digest, sdp;
  DWORD version = 4294967000u;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(version, 4294967001u);
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(version, 4294967001u) << "a repeated offer keeps its version";
  in.eDirection = ESdpDirection::eSendOnly;
  in.bHoldAddress = true;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(version, 4294967002u);
  EXPECT_NE(sdp.find("o=alice 7000 4294967002 IN IP4"), std::string::npos);
  EXPECT_NE(sdp.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendonly\r\n"), std::string::npos);
  in.eDirection = ESdpDirection::eSendRecv;
  in.bHoldAddress = false;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(version, 4294967003u);
}

// A chosen internal number moves that codec to the front of the list. Basic mode lists only that
// codec and leaves out telephone-event and the other rtpmaps.
TEST(SdpWrite, PreferredAndBasic) {
  TSdpWriteInput in = OfferInput();
  in.dwChosenInternal = 97;
  std::string digest, sdp;
  DWORD version = 0;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(MLine(sdp), "m=audio 8000 RTP/AVP 97 0 8 3 98 101");
  in.bBasic = true;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(MLine(sdp), "m=audio 8000 RTP/AVP 97");
  EXPECT_EQ(sdp.find("telephone-event"), std::string::npos);
  EXPECT_EQ(sdp.find("a=rtpmap:0 "), std::string::npos);
}

// A rank of 99 lies outside the 1 to 6 ranks, so gsm is dropped from the m= line but still gets
// its rtpmap.
TEST(SdpWrite, CodecOutsideTheRanksIsMappedButNotListed) {
  TSdpWriteInput in = OfferInput();
  in.vCodecs[2].dwOrder = 99;
  std::string digest, sdp;
  DWORD version = 0;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(MLine(sdp), "m=audio 8000 RTP/AVP 0 8 98 97 101");
  EXPECT_NE(sdp.find("a=rtpmap:3 gsm/8000\r\n"), std::string::npos);
}

// Each space, CR and LF in the user name becomes one underscore, so "a b\r\nm=video" becomes
// "a_b__m=video" and cannot start a new line.
TEST(SdpWrite, UserNameCannotBreakTheText) {
  TSdpWriteInput in = OfferInput();
  in.cUser = "a b\r\nm=video";
  std::string digest, sdp;
  DWORD version = 0;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_NE(sdp.find("o=a_b__m=video 7000"), std::string::npos);
  EXPECT_EQ(sdp.find("\r\nm=video"), std::string::npos);
}

// The answer uses the peer's numbers, 99 for speex and 96 for events. The chosen codec comes
// first, then the rest in our own rank order, so 0 comes before 8 even though the peer listed 8
// first. gsm, which the peer did not offer, and our own event number 101 are left out.
TEST(SdpAnswer, ListsOnlyOfferedFormatsWithThePeersNumbers) {
  TSdpPeer offer = QorSdpRead(
      Offer("99 8 0 96", "a=rtpmap:99 speex/8000\r\na=rtpmap:96 telephone-event/8000\r\n"), Table(), false);
  ASSERT_EQ(Chosen(offer), 97);
  TSdpWriteInput in = OfferInput();
  in.pAnswerTo = &offer;
  in.dwChosenInternal = 97;
  std::string digest, sdp;
  DWORD version = 0;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(MLine(sdp), "m=audio 8000 RTP/AVP 99 0 8 96");
  EXPECT_NE(sdp.find("a=rtpmap:99 speex/8000\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("a=rtpmap:96 telephone-event/8000\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("gsm"), std::string::npos);
  EXPECT_EQ(sdp.find("a=rtpmap:101"), std::string::npos);
}

// When there is no common codec, the write fails and leaves sdp, digest and version exactly as
// they were.
TEST(SdpAnswer, NoCommonCodecGivesNoAnswer) {
  TSdpPeer offer = QorSdpRead(Offer("9", "a=rtpmap:9 G722/8000\r\n"), Table(), false);
  TSdpWriteInput in = OfferInput();
  in.pAnswerTo = &offer;
  std::string digest = "old", sdp = "untouched";
  DWORD version = 5;
  EXPECT_FALSE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_EQ(sdp, "untouched");
  EXPECT_EQ(version, 5u);
  EXPECT_EQ(digest, "old");
}

// The answer mirrors the offer's direction, sendonly against recvonly. Our own hold turns sendrecv
// into sendonly and sendonly into inactive, and inactive stays inactive.
TEST(SdpAnswer, DirectionFollowsTheOffer) {
  struct Case {
    ESdpDirection offered;
    bool ownHold;
    ESdpDirection answer;
  } cases[] = {
      {ESdpDirection::eSendRecv, false, ESdpDirection::eSendRecv},
      {ESdpDirection::eSendOnly, false, ESdpDirection::eRecvOnly},
      {ESdpDirection::eInactive, false, ESdpDirection::eInactive},
      {ESdpDirection::eRecvOnly, false, ESdpDirection::eSendOnly},
      {ESdpDirection::eSendRecv, true, ESdpDirection::eSendOnly},
      {ESdpDirection::eSendOnly, true, ESdpDirection::eInactive},
      {ESdpDirection::eInactive, true, ESdpDirection::eInactive},
  };
  for (const Case &c : cases)
    EXPECT_EQ(QorSdpAnswerDirection(c.offered, c.ownHold), c.answer)
        << static_cast<int>(c.offered) << " hold " << c.ownHold;

  TSdpPeer offer = QorSdpRead(Offer("0", "a=sendonly\r\n"), Table(), false);
  TSdpWriteInput in = OfferInput();
  in.pAnswerTo = &offer;
  in.eDirection = QorSdpAnswerDirection(offer.eDirection, false);
  std::string digest, sdp;
  DWORD version = 0;
  ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp));
  EXPECT_NE(sdp.find("a=recvonly\r\n"), std::string::npos);
  EXPECT_EQ(sdp.find("a=sendrecv"), std::string::npos);
}

}  // namespace

namespace {

// iLBC's mode= (RFC 3952): 20 ms is used only when both ends ask for it, so
// an offer of mode=20 is answered with mode=20 and sets a 160-sample frame;
// 30 ms, or no mode, leaves the answer without one.
TEST(SdpAnswer, ILBCModeIsReadAndTwentyMillisecondsAgreedTo) {
  struct Case {
    const char *fmtp;
    DWORD frame;
    bool answerTwenty;
  } cases[] = {
      {"a=fmtp:96 mode=20\r\n", 160, true},
      {"a=fmtp:96 mode = 20\r\n", 160, true},
      {"a=fmtp:96 mode=30\r\n", 240, false},
      {"", 0, false},
      {"a=fmtp:96 mode=25\r\n", 0, false},
      {"a=fmtp:97 mode=20\r\n", 0, false},  // another payload's line
  };
  // mode=30 still sets a 240-sample frame, but the answer carries no mode. mode=25 is ignored, and
  // a mode on payload 97's line does not apply to payload 96.
  for (const Case &c : cases) {
    TSdpPeer offer = QorSdpRead(Offer("96", std::string("a=rtpmap:96 iLBC/8000\r\n") + c.fmtp), Table(), false);
    ASSERT_EQ(Chosen(offer), 98) << c.fmtp;
    EXPECT_EQ(offer.vFrame[4], c.frame) << c.fmtp;
    TSdpWriteInput in = OfferInput();
    in.pAnswerTo = &offer;
    in.dwChosenInternal = 98;
    std::string digest, sdp;
    DWORD version = 0;
    ASSERT_TRUE(QorSdpWrite(in, digest, version, sdp)) << c.fmtp;
    EXPECT_EQ(sdp.find("a=fmtp:96 mode=20\r\n") != std::string::npos, c.answerTwenty) << c.fmtp << sdp;
    // No answer ever writes mode=30, even when the peer offered it.
    EXPECT_EQ(sdp.find("mode=30"), std::string::npos) << c.fmtp;
  }
  // The mode of another codec's fmtp line means nothing to it.
  TSdpPeer speex = QorSdpRead(Offer("97", "a=rtpmap:97 speex/8000\r\na=fmtp:97 mode=20\r\n"), Table(), false);
  ASSERT_EQ(Chosen(speex), 97);
  // Index 5 is speex; its frame stays 0 because mode is only read for iLBC.
  EXPECT_EQ(speex.vFrame[5], 0u);
}

}  // namespace
