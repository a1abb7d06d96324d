/*
 * Tests CQorProxyInfo, the per-account record that QorGetProxyInfo fills from numbered general:*1
 * settings, together with the validators used for hosts, numbers, names and user names. Fixture
 * tests write account 1's keys through the QorSetIni* helpers and then load a fresh record, so no
 * row sees an earlier row's record. Other tests build records with setters alone. The tables check
 * several things: which setters accept or refuse a value, what a refused value leaves behind, how
 * readiness and the missing-data text follow from the fields that are set, how the self From and
 * Contact URLs are built, and how NAT mode numbers choose the internal address and the outbound
 * proxy.
 */
#include "settings/qorproxyinfo.h"
#include "settings/qorsettingshelpers.h"

#include "settings/settings_fixture.h"

#include <string>

namespace {

// Adds a helper that writes account 1's identity as stored values rather than memory overrides,
// since the last argument is false. Later QorGetProxyInfo calls read these keys from the store.
class ProxyInfoTest : public SettingsTest {
 protected:
  // Account 1 with a display name, user name and domain.
  void Account1(const char *user = "alice") {
    QorSetIniString("general:DisplayName1", "Alice", false);
    QorSetIniString("general:Username1", user, false);
    QorSetIniString("general:Domain1", "example.test", false);
  }
};

// Secrets go to the digest unchanged: blanks, tabs and length are the user's.
TEST_F(ProxyInfoTest, PasswordsAndDigestNamesAreKeptByteForByte) {
  // The cases cover leading and trailing blanks, an inner tab, a leading newline and a 1023-byte
  // value. The next test shows that 1024 bytes is refused, so 1023 is the longest secret that is
  // kept.
  const std::string cases[] = {" lead", "pass word", "tab\there", "trail ", std::string(1023, 'x'), "\nline "};
  for (const std::string &password : cases) {
    Account1();
    QorSetIniPassword("general:Password1", password.c_str(), false);
    // The same text goes into both the password and the authorization user name, so one loop
    // checks both fields against it.
    QorSetIniString("general:AuthorizationUsername1", password.c_str(), false);
    CQorProxyInfo record;
    bool changed = false;
    // The load is unforced. A fresh record differs from what is loaded, so changed must come back
    // true for every row.
    ASSERT_TRUE(QorGetProxyInfo(1, record, false, changed)) << password;
    EXPECT_TRUE(changed);
    EXPECT_EQ(password, S(record.GetPassword()));
    EXPECT_EQ(password, S(record.GetAuthorizationUsername()));
  }
}

// A refused setter returns false and keeps the earlier value. The 1024-byte texts are one byte
// longer than the longest value the previous test keeps.
TEST_F(ProxyInfoTest, OverLongOrNulSecretIsRefusedNotCut) {
  CQorProxyInfo record;
  ASSERT_TRUE(record.SetPassword("old secret"));
  EXPECT_FALSE(record.SetPassword(CVsString(std::string(1024, 'p').c_str())));
  EXPECT_FALSE(record.SetAuthorizationName(CVsString(std::string(1024, 'p').c_str())));
  EXPECT_EQ("old secret", S(record.GetPassword()));

  Account1();
  // A 2000-byte password is set as a memory override. The unforced load then fails, and the
  // password is expected to be empty, neither the old secret nor a shortened copy.
  QorSetIniPassword("general:Password1", std::string(2000, 'p').c_str(), true);
  bool changed = false;
  EXPECT_FALSE(QorGetProxyInfo(1, record, false, changed));
  EXPECT_TRUE(record.GetPassword().IsEmpty());
}

// A provider's minimal account (user name, password, domain, proxy) is a
// usable identity; what an account lacks is said, not silently ignored.
TEST_F(ProxyInfoTest, ReadinessAndWhatAnAccountLacks) {
  // Each row sets account 1's fields and direct-dial flag. ready is what both the load result and
  // IsDataReady must report. missing is the text that a forced load's GetMissingData gives.
  struct Row {
    const char *user, *domain, *display, *proxy;
    bool directDial;
    bool ready;
    const char *missing;
  } rows[] = {
      {"alice", "example.test", "", "10.0.0.1", false, true, ""},
      {"alice", "example.test", "Alice", "", false, true, ""},
      {"alice", "", "", "10.0.0.1", false, false, "a domain"},
      {"", "example.test", "Alice", "", false, false, "a user name"},
      {"", "", "", "10.0.0.1", false, false, "a user name and a domain"},
      {"", "", "", "", true, true, ""},
      {"", "", "", "", false, false, ""},  // nothing configured: nothing to say
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.user) + "@" + r.domain + " \"" + r.display + "\" " + r.proxy);
    QorSetIniString("general:Username1", r.user, false);
    QorSetIniString("general:Domain1", r.domain, false);
    QorSetIniString("general:DisplayName1", r.display, false);
    QorSetIniString("general:ProxyServer1", r.proxy, false);
    QorSetIniDWORD("general:DirectDialIP1", r.directDial ? 1 : 0, false);
    CQorProxyInfo record;
    bool changed = false;
    // Readiness comes from the unforced load, and the missing-data text from a forced load into a
    // second record. Direct dial with nothing else set is ready. When nothing at all is
    // configured, the record is not ready and nothing is reported as missing.
    EXPECT_EQ(r.ready, QorGetProxyInfo(1, record, false, changed));
    EXPECT_EQ(r.ready, record.IsDataReady());
    CQorProxyInfo full;
    QorGetProxyInfo(1, full, true, changed);
    EXPECT_EQ(r.missing, S(full.GetMissingData()));
  }
  // Without a display name the From carries the address alone.
  CQorProxyInfo record;
  bool changed = false;
  // The last table row emptied every field, so user and domain are written again before loading.
  QorSetIniString("general:Username1", "alice", false);
  QorSetIniString("general:Domain1", "example.test", false);
  QorSetIniString("general:DisplayName1", "", false);
  ASSERT_TRUE(QorGetProxyInfo(1, record, false, changed));
  // tunnel is default-constructed. local's port 5060 does not appear in the expected URL, while
  // FromAndContact shows that a port of 5062 is appended.
  CVsIPAddress tunnel, local("192.168.1.5", 5060);
  EXPECT_TRUE(record.GetSelfFrom(0, tunnel, local).m_cDisplayName.IsEmpty());
  EXPECT_EQ("sip:alice@example.test", S(CVsString(record.GetSelfFrom(0, tunnel, local).m_url)));
}

// SetUsername takes a comma list in which the first item is the user name and
// GetUsernameWithAliases joins the kept items. The rows show several rules: blanks are removed,
// case-insensitive duplicates are dropped and the first spelling is kept, and empty items vanish.
// An empty first item or a double quote refuses the whole setting and leaves both getters empty.
TEST_F(ProxyInfoTest, UsernameWithAliases) {
  struct Row {
    const char *setting;
    bool valid;
    const char *user;
    const char *aliases;
  } rows[] = {
      {"alice, bob ,Alice,carol", true, "alice", "alice,bob,carol"},
      {"alice,bob,BOB,,carol", true, "alice", "alice,bob,carol"},
      {" alice ", true, "alice", "alice"},
      {"al ice", true, "alice", "alice"},
      {",bob", false, "", ""},
      {"ali\"ce", false, "", ""},
      {"a!#$%&()*+-.;=?[]^_{|}~`@b", true, "a!#$%&()*+-.;=?[]^_{|}~`@b", "a!#$%&()*+-.;=?[]^_{|}~`@b"},
  };
  for (const Row &r : rows) {
    CQorProxyInfo record;
    EXPECT_EQ(r.valid, record.SetUsername(r.setting)) << r.setting;
    EXPECT_EQ(r.user, S(record.GetUsername())) << r.setting;
    EXPECT_EQ(r.aliases, S(record.GetUsernameWithAliases())) << r.setting;
  }
  // An invalid change keeps the old user name; an invalid new alias is dropped.
  CQorProxyInfo record;
  // The record already holds alice,bob. A setting whose first two items contain quotes still
  // returns true, because each bad item is replaced by the old item at the same place, giving
  // alice,bob,carol.
  ASSERT_TRUE(record.SetUsername("alice,bob"));
  EXPECT_TRUE(record.SetUsername("al\"ice,b\"ob,carol"));
  EXPECT_EQ("alice,bob,carol", S(record.GetUsernameWithAliases()));
  // An invalid alias falls back to the old one at its place, until an item
  // has differed; after that it is dropped.
  EXPECT_TRUE(record.SetUsername("alice,x\"y,carol"));
  EXPECT_EQ("alice,bob,carol", S(record.GetUsernameWithAliases()));
  // Trace: the old list is alice,bob,carol. alice matches, but dave differs from bob, so the bad
  // third item is dropped instead of falling back to carol, which leaves alice,dave.
  EXPECT_TRUE(record.SetUsername("alice,dave,x\"y"));
  EXPECT_EQ("alice,dave", S(record.GetUsernameWithAliases()));
}

// Each row adds one value to account 1 and checks the unforced load. A refused load must leave the
// user name empty, yet a forced load of the same settings still succeeds. ForwardTo accepting @
// and a lone blank display name show that not every field is checked. The key is deleted after
// each row so that rows do not stack.
TEST_F(ProxyInfoTest, LoadingReportsBadValues) {
  struct Row {
    const char *key;
    const char *value;
    bool loads;
  } rows[] = {
      {"general:Username1", ",bob", false},
      {"general:Domain1", "exa mple..test", false},
      {"general:ProxyServer1", "-proxy", false},
      {"general:ProxyServer1", "proxy.example.test:5070", true},
      {"general:OutboundSIPProxy1", "a..b", false},
      {"general:DisplayName1", " ", true},  // a lone blank stays: not empty
      {"general:VoiceMailServer1", "@", false},
      {"general:ForwardTo1", "@", true},  // not required
      {"general:DialPrefixes1", "9,1;8", true},
  };
  for (const Row &r : rows) {
    Account1();
    QorSetIniString(r.key, r.value, false);
    CQorProxyInfo record;
    bool changed = false;
    EXPECT_EQ(r.loads, QorGetProxyInfo(1, record, false, changed)) << r.key << "=" << r.value;
    if (!r.loads) {
      EXPECT_TRUE(record.GetUsername().IsEmpty());
      EXPECT_TRUE(QorGetProxyInfo(1, record, true, changed)) << "forced " << r.key;
    }
    QorDeleteIni(r.key);
  }
  Account1();
  QorSetIniString("general:VoiceMailServer1", "vm@example.test", false);
  // ShouldRegister is stored as 1, yet with direct dial on GetShouldRegister is expected false.
  // The voice-mail address gains sip:, and with DialPrefixes1 deleted the record reports #1.
  QorSetIniDWORD("general:ShouldRegister1", 1, false);
  QorSetIniDWORD("general:DirectDialIP1", 1, false);
  CQorProxyInfo record;
  bool changed = false;
  ASSERT_TRUE(QorGetProxyInfo(1, record, false, changed));
  EXPECT_EQ("sip:vm@example.test", S(CVsString(record.GetVoiceMailServer())));
  EXPECT_TRUE(record.IsVoiceMailEnabled());
  EXPECT_FALSE(record.GetShouldRegister());
  EXPECT_EQ("#1", S(record.GetDialPrefixesAsString()));
  // Loading the same settings again into the same record reports changed as false.
  ASSERT_TRUE(QorGetProxyInfo(1, record, false, changed));
  EXPECT_FALSE(changed);
}

// Each validator runs in place on the input and then on its own output, so valid output must be a
// fixed point. FB is the fallback text written on refusal, and rows expecting it skip the second
// pass. The rows show that kind 0 keeps a port and kind 1 refuses one, a slash cuts the rest of a
// host, blanks are removed, an empty host stays empty, and non-ASCII bytes are cut from a host but
// refuse a user name.
TEST(ProxyValidators, TablesAndIdempotence) {
  struct Row {
    int kind;  // 0 host with port, 1 host without, 2 number, 3 name, 4 user
    const char *in;
    const char *out;
  } rows[] = {
      {0, "proxy.example:5070", "proxy.example:5070"}, {1, "proxy.example:5070", "FB"},
      {0, "a..b", "FB"}, {0, ".a", "FB"}, {0, "a-", "FB"}, {0, "host/path", "host"},
      {0, "a-.b", "FB"}, {0, "a--b", "a--b"}, {0, " a b ", "ab"}, {0, "", ""},
      {0, "h:5x", "FB"}, {0, "h:", "h"}, {0, "_s.x_", "_s.x_"}, {0, "h\xc3\xa9", "h"},
      {2, "(55) 1-2", "5512"}, {2, "12a", "FB"}, {2, "*#1+", "*#1"},
      {3, "John\tSmith", "John Smith"}, {3, "  John    Smith  ", "John Smith"},
      {3, " John", " John"}, {3, "a\r\nb", "a b"},
      {4, " bob smith ", "bobsmith"}, {4, "b\xc3\xa9", "FB"},
  };
  for (const Row &r : rows) {
    for (int pass = 0; pass < 2; ++pass) {
      CVsString t = pass == 0 ? CVsString(r.in) : CVsString(r.out);
      // A refused row has no output to check again.
      if (pass == 1 && std::string(r.out) == "FB")
        break;
      switch (r.kind) {
        case 0: QorValidateHost(t, "FB", true); break;
        case 1: QorValidateHost(t, "FB", false); break;
        case 2: QorValidateNumberOnly(t, "FB"); break;
        case 3: QorValidateName(t, "FB"); break;
        default: QorValidateUsername(t, "FB"); break;
      }
      EXPECT_EQ(r.out, S(t)) << r.kind << " [" << r.in << "] pass " << pass;
    }
  }
}

// The groups column is every stored list item joined by |, so an empty item shows as two adjacent
// bars. Trace: " 9 , 1 ; ; 8 " is trimmed to the same items as 9,1;8, and ";;x" loses its leading
// separators. The text produced is parsed again and must give itself back.
TEST(ProxyDialPrefixes, GroupsAndRoundTrip) {
  struct Row {
    const char *in;
    const char *groups;  // items joined by "|"
    const char *out;
  } rows[] = {
      {"#1", "#1||", "#1"},
      {"9,1;8", "9|1||8||", "9,1;8"},
      {"a,,c", "a||c", "a,,c"},
      {",b", "|b|", ",b"},
      {" 9 , 1 ; ; 8 ", "9|1||8||", "9,1;8"},
      {"a,b,c,d", "a|b|c|d||", "a,b,c;d"},
      {";;x", "x||", "x"},
      {"a\n;\tb\n", "a|||b||", "a;b"},
      {"", "", ""},
  };
  for (const Row &r : rows) {
    CQorProxyInfo record;
    record.SetDialPrefixesFromString(r.in);
    std::string groups;
    bool first = true;
    // first is cleared only by the loop's increment, after the first item has been appended, so
    // bars go only between items. GetNext advances pos, and a null pos ends the loop.
    for (TVsStrick_VS_POS pos = record.GetDialPrefixes().GetHeadPosition(); pos; first = false)
      groups += (first ? "" : "|") + S(record.GetDialPrefixes().GetNext(pos));
    EXPECT_EQ(r.groups, groups) << r.in;
    CVsString text = record.GetDialPrefixesAsString();
    EXPECT_EQ(r.out, S(text)) << r.in;
    CQorProxyInfo again;
    again.SetDialPrefixesFromString(text);
    EXPECT_EQ(S(text), S(again.GetDialPrefixesAsString())) << r.in;
  }
}

// Built with setters alone, without the store. The From URL omits local's port 5060 but appends
// other's 5062. With eNever, Contact carries the external address with port 5060 even though
// external was given port 0, and adds ;rport when the fifth argument is true. With eAlways it
// carries the internal address, and 7000 does not appear.
TEST(ProxySelf, FromAndContact) {
  CQorProxyInfo record;
  ASSERT_TRUE(record.SetDisplayName("Alice"));
  ASSERT_TRUE(record.SetUsername("alice"));
  ASSERT_TRUE(record.SetDomain("example.test"));
  CVsIPAddress tunnel, local("192.168.1.5", 5060), other("192.168.1.5", 5062);
  EXPECT_EQ("sip:alice@example.test", S(CVsString(record.GetSelfFrom(0, tunnel, local).m_url)));
  EXPECT_EQ("sip:alice@example.test:5062", S(CVsString(record.GetSelfFrom(0, tunnel, other).m_url)));
  EXPECT_EQ("Alice", S(record.GetSelfFrom(0, tunnel, local).m_cDisplayName));

  CVsIPAddress external("203.0.113.9", 0), internal("192.168.1.5", 5060), peer("198.51.100.3", 5060);
  record.SetUseInternalIP(CQorProxyInfo::eNever);
  EXPECT_EQ("sip:alice@203.0.113.9:5060;rport",
            S(CVsString(record.GetSelfContact(0, tunnel, external, internal, true, peer, 0))));
  record.SetUseInternalIP(CQorProxyInfo::eAlways);
  EXPECT_EQ("sip:alice@192.168.1.5:5060",
            S(CVsString(record.GetSelfContact(0, tunnel, external, internal, false, peer, 7000))));

  // Emptying the original after the assignment leaves the copy non-empty, so Empty on one record
  // does not clear the other.
  CQorProxyInfo copy;
  copy = record;
  EXPECT_EQ("alice", S(copy.GetUsername()));
  record.Empty();
  EXPECT_TRUE(record.IsEmpty());
  EXPECT_FALSE(copy.IsEmpty());
}

}  // namespace

namespace {

// NAT mode tables of the automatic choices; the outbound proxy is a dotted
// address, so whether it "resolves" needs no DNS.
TEST(ProxyModes, InternalAddressAndOutboundProxyByNATMode) {
  // For modes 0 to 14, viaOutbound marks whether the automatic choice uses the outbound proxy.
  // Modes 15 and 16 lie past the table and count as marked.
  const bool viaOutbound[15] = {false, false, true, true, true, false, false, true,
                                false, false, false, true, false, true, true};
  CVsIPAddress publicPeer("198.51.100.3", 5060), privatePeer("10.1.2.3", 5060);
  for (bool withOutbound : {false, true}) {
    CQorProxyInfo record;
    if (withOutbound) {
      ASSERT_TRUE(record.SetOutBoundSIPProxy("192.0.2.7:5070"));
    }
    // With a public peer, the internal address is used for modes above 14, or for marked modes
    // when a proxy is set. A private peer always gets it. The outbound proxy is used only for
    // marked modes that have a proxy; for example, mode 2 with a proxy gives true for both, while
    // mode 0 gives false for both.
    for (int32_t mode = 0; mode < 17; ++mode) {
      bool table = mode > 14 || viaOutbound[mode];
      EXPECT_EQ(mode > 14 || (table && withOutbound), record.GetUseInternalIP(mode, publicPeer))
          << mode << " " << withOutbound;
      EXPECT_TRUE(record.GetUseInternalIP(mode, privatePeer));
      EXPECT_EQ(table && withOutbound, record.GetShouldUseOutboundSIPProxy(mode)) << mode;
    }
    // Fixed choices override the mode. eNever refuses the internal address even for mode 16 with a
    // private peer, and eAlways still needs an outbound proxy to be set.
    record.SetUseInternalIP(CQorProxyInfo::eNever);
    record.SetShouldUseOutboundSIPProxy(CQorProxyInfo::eAlways);
    EXPECT_FALSE(record.GetUseInternalIP(16, privatePeer));
    EXPECT_EQ(withOutbound, record.GetShouldUseOutboundSIPProxy(0));
  }
}

// A record whose owner supplies the addresses reads only what was handed in,
// through every question that needs them, and a copy keeps that mode.
TEST(ProxyModes, SuppliedAddressesAreTheOnlyOnesRead) {
  CQorProxyInfo record;
  ASSERT_TRUE(record.SetDisplayName("Alice"));
  ASSERT_TRUE(record.SetUsername("alice"));
  ASSERT_TRUE(record.SetDomain("example.test"));
  ASSERT_TRUE(record.SetProxyServer("192.0.2.5:5070"));
  ASSERT_TRUE(record.SetOutBoundSIPProxy("192.0.2.7:5070"));
  // Once addresses are supplied, the set host names are not looked up. Before any list is handed
  // in, both lists are empty whatever the cache flag, HasProxyServers is false, and mode 2 uses
  // neither the outbound proxy nor the internal address.
  record.SetAddressesSupplied(true);
  // The copy is made after the flag is set, so the loop checks that a copy keeps the supplied
  // mode.
  CQorProxyInfo copy(record);
  CVsIPAddress publicPeer("198.51.100.3", 5060);
  for (CQorProxyInfo *r : {&record, &copy}) {
    CVsList<CVsIPAddress> list;
    for (bool cache : {true, false}) {
      r->GetUDPProxyServers(list, cache);
      EXPECT_TRUE(list.IsEmpty()) << "looked up, not supplied";
      r->GetUDPOutboundProxyServers(list, cache);
      EXPECT_TRUE(list.IsEmpty());
    }
    EXPECT_FALSE(r->HasProxyServers());
    EXPECT_FALSE(r->GetShouldUseOutboundSIPProxy(2));
    EXPECT_FALSE(r->GetUseInternalIP(2, publicPeer));
    CVsList<CVsIPAddress> proxies, outbound;
    proxies.AddTail(CVsIPAddress("198.51.100.9", 5062));
    outbound.AddTail(CVsIPAddress("198.51.100.10", 5064));
    r->SetUDPProxyServers(proxies);
    r->SetUDPOutboundProxyServers(outbound);
    // After one address each is handed in, the getters return exactly those addresses with their
    // ports, and mode 2 now takes the outbound proxy.
    r->GetUDPProxyServers(list, false);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(std::string(list.GetHead().GetDotIP(true)), "198.51.100.9:5062");
    r->GetUDPOutboundProxyServers(list, false);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(std::string(list.GetHead().GetDotIP(true)), "198.51.100.10:5064");
    EXPECT_TRUE(r->HasProxyServers());
    EXPECT_TRUE(r->GetShouldUseOutboundSIPProxy(2));
  }
}

}  // namespace
