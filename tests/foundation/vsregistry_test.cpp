// Registry helpers over the registry file of a temporary HOME.
#include "foundation/vsregistry.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Converts through the string's const char* view so gtest compares and prints plain text.
std::string S(const CVsString &s) { return static_cast<const char *>(s); }

template <typename T>
std::vector<T> Items(const CVsList<T> &list) {
  std::vector<T> v;
  for (TVsStrick_VS_POS pos = list.GetHeadPosition(); pos;)
    v.push_back(list.GetNext(pos));
  return v;
}

class VsRegistryTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary HOME, entered before the registry is initialised so that the
  // registry reads and writes under it.
  void SetUp() override {
    ASSERT_TRUE(temp_.Enter("/tmp/fenwa-vsreg-XXXXXX"));
    home_ = temp_.Dir();
    InitUnixRegistry();
  }
  // The registry is shut down before the temporary HOME is left, so it is closed while its
  // directory still exists.
  void TearDown() override {
    RegShutdown();
    temp_.Leave();
  }
  TempHome temp_;
  std::string home_;
};

const char kKey[] = "SOFTWARE\\OndrelNetworksInc\\Fenwa";

TEST_F(VsRegistryTest, ValuesRoundTripWithTheirTypes) {
  // The longest value of its key, and more bytes than characters.
  std::string text = "Gr\xC3\xBC\xC3\x9F\x65 \xE6\x97\xA5\xE6\x9C\xAC & <more>";
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, kKey, "s", text.c_str()));
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, kKey, "short", "ab"));
  CVsString got;
  ASSERT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, kKey, "s", got));
  EXPECT_EQ(S(got), text);

  // Covers every byte value from 0 to 255, zero bytes included, so nothing may stop at a zero or
  // change a byte.
  std::vector<unsigned char> blob;
  for (int i = 0; i < 256; ++i)
    blob.push_back((unsigned char)i);
  ASSERT_TRUE(VsRegSetBLOBValue(HKEY_CURRENT_USER, kKey, "b", blob.data(), DWORD(blob.size())));
  // The out pointer and length start as junk to show the query replaces both: out gets a new array
  // that the caller frees with delete[], and len becomes 256.
  unsigned char *out = reinterpret_cast<unsigned char *>(1);
  DWORD len = 99;
  ASSERT_TRUE(VsRegQueryBLOBValue(HKEY_CURRENT_USER, kKey, "b", out, len));
  ASSERT_EQ(len, 256u);
  EXPECT_EQ(std::vector<unsigned char>(out, out + len), blob);
  delete[] out;

  // A value with the top bit set and both 0x00 and 0xFF bytes, so a sign or byte-order slip would
  // show.
  ASSERT_TRUE(VsRegSetDWORDValue(HKEY_CURRENT_USER, kKey, "d", 0xFF00FF00u));
  DWORD d = 0;
  ASSERT_TRUE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kKey, "d", d));
  EXPECT_EQ(d, 0xFF00FF00u);

  // A value of another type is not converted.
  EXPECT_FALSE(VsRegQueryDWORDValue(HKEY_CURRENT_USER, kKey, "s", d));
  EXPECT_FALSE(VsRegQueryStringValue(HKEY_CURRENT_USER, kKey, "d", got));
  // Here out still points at the array deleted above; the failed query overwrites it with null and
  // sets len to 0 instead of using it.
  EXPECT_FALSE(VsRegQueryBLOBValue(HKEY_CURRENT_USER, kKey, "s", out, len));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);

  // The setters say when nothing was written.
  EXPECT_FALSE(VsRegSetDWORDValue(HKEY_USERS, kKey, "d", 1));
  // A control character makes the write fail, and the next query shows that the old text is still
  // there.
  EXPECT_FALSE(VsRegSetStringValue(HKEY_CURRENT_USER, kKey, "s", "bad\x01"));
  ASSERT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, kKey, "s", got));
  EXPECT_EQ(S(got), text);
  // An empty text deletes; there is then nothing left to delete.
  EXPECT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, kKey, "short", ""));
  EXPECT_FALSE(VsRegQueryStringValue(HKEY_CURRENT_USER, kKey, "short", got));
  // With the value already gone, a second empty write and a second delete both report that nothing
  // was removed.
  EXPECT_FALSE(VsRegSetStringValue(HKEY_CURRENT_USER, kKey, "short", ""));
  EXPECT_TRUE(VsRegDeleteValue(HKEY_CURRENT_USER, kKey, "d"));
  EXPECT_FALSE(VsRegDeleteValue(HKEY_CURRENT_USER, kKey, "d"));
}

TEST_F(VsRegistryTest, ListsValuesAndSubKeysInOrder) {
  CVsList<CVsString> names;
  CVsList<DWORD> types;
  // Makes Empty a key whose only content is a sub-key, so listing its values finds none, returns
  // false and leaves both lists empty.
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "Empty\\Child", "x", "1"));
  EXPECT_FALSE(VsRegQuerySubValues(HKEY_CURRENT_USER, "Empty", names, types));
  EXPECT_EQ(names.GetCount(), 0u);
  EXPECT_EQ(types.GetCount(), 0u);

  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "V", "one", "1"));
  ASSERT_TRUE(VsRegSetDWORDValue(HKEY_CURRENT_USER, "V", "two", 2));
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "V", "three", "3"));
  const unsigned char b[] = {1};
  ASSERT_TRUE(VsRegSetBLOBValue(HKEY_CURRENT_USER, "V", "four", b, 1));
  // Names come back in the order they were written, not sorted, and types line up with them by
  // index: four names, four types.
  ASSERT_TRUE(VsRegQuerySubValues(HKEY_CURRENT_USER, "V", names, types));
  std::vector<std::string> n;
  for (const CVsString &s : Items(names))
    n.push_back(S(s));
  EXPECT_EQ(n, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(Items(types), (std::vector<DWORD>{REG_SZ, REG_DWORD, REG_SZ, REG_BINARY}));
  CVsList<CVsString> strings;
  // With a type filter only the names of REG_SZ values are listed, still in written order.
  ASSERT_TRUE(VsRegQuerySubValues(HKEY_CURRENT_USER, "V", REG_SZ, strings));
  n.clear();
  for (const CVsString &s : Items(strings))
    n.push_back(S(s));
  EXPECT_EQ(n, (std::vector<std::string>{"one", "three"}));

  // Sub-keys are also listed in written order, and a multi-byte name comes back byte for byte.
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "K\\b", "x", "1"));
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "K\\\xC3\xA4\xC3\xA4\xC3\xA4", "x", "1"));
  CVsList<CVsString> keys;
  ASSERT_TRUE(VsRegQuerySubKeys(HKEY_CURRENT_USER, "K", keys));
  n.clear();
  for (const CVsString &s : Items(keys))
    n.push_back(S(s));
  EXPECT_EQ(n, (std::vector<std::string>{"b", "\xC3\xA4\xC3\xA4\xC3\xA4"}));
}

// Deleting a key with sub-keys walks them by name and returns, also for sub-keys a
// hand-edited file left without a usable name.
TEST_F(VsRegistryTest, DeleteKeyRemovesWholeTrees) {
  // Writes the registry file straight into HOME with branches that have a nested tree, an empty
  // id, no id, an id holding a backslash and an id that is only a backslash, next to a sibling
  // that must survive.
  std::ofstream(home_ + "/.Qorrc")
      << "<?xml version=\"1.0\"?>\n<root>\n"
         "<branch id=\"Override\">\n"
         "  <branch id=\"a\"><branch id=\"b\"><branch id=\"c\"><key id=\"v\" type=\"string\">1"
         "</key></branch></branch></branch>\n"
         "  <branch id=\"\"><key id=\"v\" type=\"string\">1</key></branch>\n"
         "  <branch><key id=\"v\" type=\"string\">1</key></branch>\n"
         "  <branch id=\"x\\y\"/>\n"
         "  <branch id=\"\\\"/>\n"
         "  <key id=\"top\" type=\"dword\">5</key>\n"
         "</branch>\n"
         "<branch id=\"Other\"><key id=\"keep\" type=\"string\">yes</key></branch>\n"
         "</root>\n";
  // Restarting the registry makes it load the file written above.
  RegShutdown();
  InitUnixRegistry();
  ASSERT_TRUE(VsRegDeleteKey(HKEY_CURRENT_USER, "Override"));
  HKEY k;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Override", 0, KEY_READ, &k), ERROR_PATH_NOT_FOUND);
  CVsString keep;
  ASSERT_TRUE(VsRegQueryStringValue(HKEY_CURRENT_USER, "Other", "keep", keep));
  EXPECT_EQ(S(keep), "yes");
  // Once the tree is gone, deleting it again reports false.
  EXPECT_FALSE(VsRegDeleteKey(HKEY_CURRENT_USER, "Override")) << "nothing left to delete";
  // A key without sub-keys is deleted as well.
  ASSERT_TRUE(VsRegSetStringValue(HKEY_CURRENT_USER, "Leaf", "v", "1"));
  EXPECT_TRUE(VsRegDeleteKey(HKEY_CURRENT_USER, "Leaf"));
}

}  // namespace
