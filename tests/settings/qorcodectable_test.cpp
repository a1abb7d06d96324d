#include "settings/qorcodectable.h"

#include "settings/settings_fixture.h"

namespace {

class CodecTableTest : public SettingsTest {};

TEST_F(CodecTableTest, BuiltInListAndInternalNumbers) {
  CQorCodecTable table;
  EXPECT_EQ(6u, table.GetTotalCodecs());
  struct Row {
    DWORD internal;
    DWORD codec;
  } rows[] = {
      {0, 0}, {8, 1}, {3, 2}, {18, 3}, {98, 4}, {97, 5},
      {4, CQorCodecTable::kAbsent},   // g723 has a section but is not listed
      {99, CQorCodecTable::kAbsent},  // evrc likewise
      {12345, CQorCodecTable::kAbsent},
  };
  for (const Row &r : rows)
    EXPECT_EQ(r.codec, table.GetCodecNumberFromInternalMagicNumber(r.internal)) << r.internal;
  EXPECT_EQ(98u, table.GetCodecInternalMagicNumber(4));
  EXPECT_EQ(0u, table.GetCodecInternalMagicNumber(0));
  EXPECT_EQ("iLBC/8000", S(table.GetCodecRTPMap(4)));
  EXPECT_EQ(240u, table.GetCodecDTMFSamplesPerFrame(4));
  EXPECT_EQ(160u, table.GetCodecSamplesPerFrame(0));
  EXPECT_EQ(0u, table.GetCodecSamplesPerFrame(2));  // gsm has none
  EXPECT_EQ(8u, table.GetCodecMagicNumber(1));
  EXPECT_TRUE(table.GetCodecEnabled(5));
  EXPECT_FALSE(table.GetCodecEnabled(3));
}

// A codec number outside the list must not read as g711u's internal number 0,
// whether or not the table was counted before.
TEST_F(CodecTableTest, AbsentCodecIsNeverPCMU) {
  for (bool countedFirst : {false, true}) {
    CQorCodecTable table;
    if (countedFirst)
      table.GetTotalCodecs();
    EXPECT_EQ(CQorCodecTable::kAbsent, table.GetCodecInternalMagicNumber(6)) << countedFirst;
    EXPECT_EQ(CQorCodecTable::kAbsent, table.GetCodecInternalMagicNumber(0xFFFFFFFFu));
    EXPECT_EQ(97u, table.GetCodecInternalMagicNumber(5)) << countedFirst;
    EXPECT_EQ(3u, table.GetCodecNumberFromInternalMagicNumber(18)) << countedFirst;
  }
}

TEST_F(CodecTableTest, ReadersOfAMissingCodecGiveDefaults) {
  CQorCodecTable table;
  EXPECT_EQ(0u, table.GetCodecOrder(6));
  EXPECT_EQ("", S(table.GetCodecRTPMap(6)));
  EXPECT_FALSE(table.GetCodecEnabled(6));
  EXPECT_FALSE(table.GetCodecAllowEnable(6));
  EXPECT_EQ(0u, table.GetCodecDWORD(6, "Order"));
  table.SetCodec(6, true);
  EXPECT_FALSE(RegistryHas("codec7:Enabled"));
}

TEST_F(CodecTableTest, ListEndsAtFirstEmptyEntryAndCountIsKept) {
  QorSetIniString("codecs:codec3", "", true);
  CQorCodecTable table;
  EXPECT_EQ(2u, table.GetTotalCodecs());
  EXPECT_EQ(CQorCodecTable::kAbsent, table.GetCodecNumberFromInternalMagicNumber(98));
  // Sections named later in the run are not seen once counted.
  QorSetIniString("codecs:codec3", "gsm", true);
  EXPECT_EQ(2u, table.GetTotalCodecs());

  // Two codecs with one internal number: the later one wins the reverse map.
  QorSetIniDWORD("g711a:InternalMagicNumber", 0, true);
  CQorCodecTable second;
  EXPECT_EQ(6u, second.GetTotalCodecs());
  EXPECT_EQ(1u, second.GetCodecNumberFromInternalMagicNumber(0));
}

TEST_F(CodecTableTest, SwitchingACodecGoesToTheRegistryUnlessPermanent) {
  CQorCodecTable table;
  EXPECT_TRUE(table.GetCodecAllowEnable(1));
  table.SetCodec(1, false);
  EXPECT_FALSE(table.GetCodecEnabled(1));
  table.SetCodec(1, true);
  EXPECT_TRUE(table.GetCodecEnabled(1));
  Restart();
  table.SetCodec(1, false);
  Restart();
  EXPECT_FALSE(table.GetCodecEnabled(1));

  // g729's Enabled key is permanent: the choice is stored but not used.
  EXPECT_FALSE(table.GetCodecAllowEnable(3));
  table.SetCodec(3, true);
  EXPECT_FALSE(table.GetCodecEnabled(3));
}

}  // namespace
