// Message-summary bodies of message-waiting NOTIFYs.
#include "sip/message/sipmessagesummary.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case is one body, whether the parse must succeed, and the fields it must then hold. The
// rows show that the counts of every recognised class line are added together, that lines with an
// unknown name are skipped, and that any malformed count line, or an overflowing total, fails the
// whole body. In these rows bUrgent is true exactly where some urgent new count is nonzero.
TEST(MessageSummary, Table) {
  struct Case {
    const char *name;
    std::string body;
    bool ok;
    bool waiting;
    // Expected totals over all class lines, as new, old, urgent new and urgent old. For example,
    // "voice and fax" has 2/8 (1/0) plus 1/0, which gives 3, 8, 1 and 0.
    DWORD nw, old, un, uo;
    bool urgent;
  } cases[] = {
      {"voice and fax", "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vm.example\r\n"
                        "Voice-Message: 2/8 (1/0)\r\nFax-Message: 1/0\r\n",
       true, true, 3, 8, 1, 0, true},
      {"no messages", "Messages-Waiting: no\r\n", true, false, 0, 0, 0, 0, false},
      {"mixed case, unknown lines, no account",
       "messages-WAITING:YES\nSome-Header: what\nvoice-message:   4 / 5\nX-Extra: (\n", true, true, 4, 5,
       0, 0, false},
      {"message headers after the blank line are not counted",
       "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n\r\nTo: <sip:a@b>\r\nVoice-Message: garbage\r\n",
       true, true, 1, 0, 0, 0, false},
      {"all classes add up",
       "Messages-Waiting: yes\r\nVoice-Message: 1/1\r\nFax-Message: 1/1\r\nPager-Message: 1/1\r\n"
       "Multimedia-Message: 1/1\r\nText-Message: 1/1 (1/1)\r\nNone: 1/1\r\n",
       true, true, 6, 6, 1, 1, true},
      {"the unclassified class is called none", "Messages-Waiting: yes\r\nnone: 2/3 (1/0)\r\n", true, true,
       2, 3, 1, 0, true},
      {"none-message is an unknown line", "Messages-Waiting: yes\r\nNone-Message: 2/3\r\n", true, true,
       0, 0, 0, 0, false},
      {"waiting without counts", "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vm.example\r\n",
       true, true, 0, 0, 0, 0, false},
      {"not waiting, counts still read", "Messages-Waiting: no\r\nVoice-Message: 2/8 (1/0)\r\n", true,
       false, 2, 8, 1, 0, true},
      {"largest counts", "Messages-Waiting: yes\r\nVoice-Message: 4294967295/0 (4294967295/0)\r\n", true,
       true, 4294967295u, 0, 4294967295u, 0, true},
      {"unknown class is an unknown line", "Messages-Waiting: yes\r\nVideo-Message: 3/x\r\n", true, true,
       0, 0, 0, 0, false},
      {"garbage", "\x01\x02 hello world", false, false, 0, 0, 0, 0, false},
      {"empty", "", false, false, 0, 0, 0, 0, false},
      {"no waiting line", "Voice-Message: 1/2\r\n", false, false, 0, 0, 0, 0, false},
      {"bad waiting value", "Messages-Waiting: maybe\r\n", false, false, 0, 0, 0, 0, false},
      {"count beyond 32 bits", "Messages-Waiting: yes\r\nVoice-Message: 4294967296/0\r\n", false, false, 0, 0, 0, 0, false},
      {"huge count", "Messages-Waiting: yes\r\nVoice-Message: 99999999999999999999999999/0\r\n", false, false, 0, 0, 0, 0, false},
      {"sum beyond 32 bits", "Messages-Waiting: yes\r\nVoice-Message: 4294967295/0\r\nFax-Message: 1/0\r\n",
       false, false, 0, 0, 0, 0, false},
      {"missing slash", "Messages-Waiting: yes\r\nVoice-Message: 2 8\r\n", false, false, 0, 0, 0, 0, false},
      {"unbalanced parenthesis", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (1/0\r\n", false, false, 0, 0, 0, 0, false},
      {"closing only", "Messages-Waiting: yes\r\nVoice-Message: 2/8 1/0)\r\n", false, false, 0, 0, 0, 0, false},
      {"trailing text", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (1/0) x\r\n", false, false, 0, 0, 0, 0, false},
      {"negative", "Messages-Waiting: yes\r\nVoice-Message: -1/0\r\n", false, false, 0, 0, 0, 0, false},
      {"line without colon", "Messages-Waiting: yes\r\njunk\r\n", false, false, 0, 0, 0, 0, false},
      {"embedded NUL", std::string("Messages-Waiting: yes\r\nVoice-Message: 1/0\0\r\n", 45), false, false, 0, 0, 0, 0, false},
  };
  // ASSERT_EQ inside this loop returns from the whole test, so a case whose success flag is wrong
  // hides every case after it.
  for (const Case &c : cases) {
    TQorMessageSummary s;
    s.dwNew = 77;  // sentinel: a failure leaves the result alone
    // The length is passed explicitly, so the "embedded NUL" body reaches the parser at its full
    // 45 bytes instead of stopping at the NUL, and it must be rejected.
    bool ok = QorParseMessageSummary(c.body.data(), c.body.size(), s);
    ASSERT_EQ(ok, c.ok) << c.name;
    // Only dwNew is checked after a failure. It must still hold the sentinel 77, so a rejected
    // body writes nothing to that field even when a valid line came before the bad one.
    if (!ok) {
      EXPECT_EQ(s.dwNew, 77u) << c.name;
      continue;
    }
    // The waiting flag is checked on its own, apart from the counts: "not waiting, counts still
    // read" still expects 2/8 (1/0).
    EXPECT_EQ(s.bWaiting, c.waiting) << c.name;
    EXPECT_EQ(s.dwNew, c.nw) << c.name;
    EXPECT_EQ(s.dwOld, c.old) << c.name;
    EXPECT_EQ(s.dwUrgentNew, c.un) << c.name;
    EXPECT_EQ(s.dwUrgentOld, c.uo) << c.name;
    EXPECT_EQ(s.bUrgent, c.urgent) << c.name;
  }
}

// The account URI is kept as given. A null pointer with length zero is refused, and so is a valid
// body padded past 70,000 bytes.
TEST(MessageSummary, AccountAndLimits) {
  std::string body = "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vm.example\r\n";
  TQorMessageSummary s;
  ASSERT_TRUE(QorParseMessageSummary(body.data(), body.size(), s));
  EXPECT_EQ(s.cAccount, "sip:alice@vm.example");
  EXPECT_FALSE(QorParseMessageSummary(nullptr, 0, s));
  std::string big = body + std::string(70000, 'x');
  EXPECT_FALSE(QorParseMessageSummary(big.data(), big.size(), s));
  // The parser reads only the given bytes.
  std::string cut = "Messages-Waiting: yes\r\nVoice-Message: 12/05";
  // Passing size() - 1 drops the final '5', so the last line is read as 12/0, not 12/05. A last
  // line without a CRLF is also accepted.
  ASSERT_TRUE(QorParseMessageSummary(cut.data(), cut.size() - 1, s));
  EXPECT_EQ(s.dwNew, 12u);
  EXPECT_EQ(s.dwOld, 0u);
}

}  // namespace
