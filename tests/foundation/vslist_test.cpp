// Containers and scope guards.
#include "foundation/vslist.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>

#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Items walks the list from its head position with GetNext, which returns the element and moves
// the position on; the loop ends when the position turns null, so the vector holds the elements in
// list order.
template <typename T>
std::vector<T> Items(const CVsList<T> &list) {
  std::vector<T> out;
  for (TVsStrick_VS_POS p = list.GetHeadPosition(); p;)
    out.push_back(list.GetNext(p));
  return out;
}

// Entries walks a map the same way with GetNextAssoc, copying each key and value out. The tests
// below compare this walk order with the order in which entries were placed, not with bucket
// order.
template <typename K, typename V>
std::vector<std::pair<K, V>> Entries(const CVsListMap<K, V> &map) {
  std::vector<std::pair<K, V>> out;
  // K and V must be default-constructible here, because GetNextAssoc fills them through
  // references.
  K k;
  V v;
  for (TVsStrick_VS_POS p = map.GetHeadPosition(); p;) {
    map.GetNextAssoc(p, k, v);
    out.emplace_back(k, v);
  }
  return out;
}

TEST(VsList, NodeBlocksComeAndGo) {
  CVsList<int> list;
  // A fresh list holds no node blocks until the first add.
  EXPECT_EQ(0u, list.InternalBlockCount());
  TVsStrick_VS_POS last = nullptr;
  for (int i = 0; i < 12; ++i)
    last = list.AddTail(i);
  EXPECT_EQ(12u, list.GetCount());
  // In these checks twelve nodes span two blocks.
  EXPECT_EQ(2u, list.InternalBlockCount());
  list.RemoveAt(last);
  EXPECT_EQ(2u, list.InternalBlockCount());  // the only block with free nodes stays
  while (!list.IsEmpty())
    list.RemoveHead();
  // Emptying the list one node at a time drops to a single kept block rather than none; the loop
  // below checks that this block is reused.
  EXPECT_EQ(1u, list.InternalBlockCount());
  // Oscillating at a block boundary reuses the kept block.
  for (int round = 0; round < 5; ++round) {
    // Each round rebuilds the same twelve nodes, eleven and then one more, so the count crosses
    // into the second block every time.
    for (int i = 0; i < 11; ++i)
      list.AddTail(i);
    list.AddTail(99);
    EXPECT_EQ(2u, list.InternalBlockCount());
    list.RemoveTail();
    // RemoveAll also keeps one block, so each round ends at a count of 1 instead of 0.
    list.RemoveAll();
    EXPECT_EQ(1u, list.InternalBlockCount());
  }
}

TEST(VsList, InsertRemoveFindAndCopy) {
  CVsList<int> list;
  list.AddTail(2);
  list.AddHead(1);
  TVsStrick_VS_POS three = list.AddTail(3);
  list.InsertBefore(three, 25);
  // A null position makes InsertBefore add at the head, which is why 0 comes first in the expected
  // order.
  list.InsertBefore(nullptr, 0);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 25, 3}), Items(list));
  // FindIndex is zero-based: index 3 of {0, 1, 2, 25, 3} is 25, and index 5 is past the end, so it
  // gives null.
  EXPECT_EQ(25, list.GetAt(list.FindIndex(3)));
  EXPECT_EQ(nullptr, list.FindIndex(5));
  list.RemoveAt(list.Find(25));
  // RemoveAt with a null position leaves the list as it is.
  list.RemoveAt(nullptr);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Items(list));
  EXPECT_EQ(3, list.GetTail());

  CVsList<int> copy;
  copy = list;
  // AddTail with a list pointer appends that list's elements: {0,1,2,3} becomes {0,1,2,3,0,1,2,3}.
  copy.AddTail(&list);
  // Appending a list to itself leaves it unchanged, and so does a null pointer on the next line,
  // so eight elements are expected, not sixteen.
  copy.AddTail(&copy);
  copy.AddTail(static_cast<const CVsList<int> *>(nullptr));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}), Items(copy));
  // Find's second argument is where the search starts, and the search begins after that position.
  // Searching for 2 past the first 2 (index 2) finds the second 2 at index 6.
  TVsStrick_VS_POS second = copy.Find(2, copy.Find(2));
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(second, copy.FindIndex(6));

  CVsList<int> empty;
  EXPECT_EQ(nullptr, empty.FindIndex(0));
  EXPECT_EQ(nullptr, empty.Find(0));
}

TEST(VsList, StringFindFollowsTheCaseFlag) {
  // The constructor's true makes Find compare case-insensitively; a default-constructed list
  // compares exactly.
  CVsList<CVsString> folding(true), exact;
  for (auto *l : {&folding, &exact}) {
    l->AddTail("xyz");
    l->AddTail("ABC");
  }
  EXPECT_EQ(folding.GetTailPosition(), folding.Find("abc"));
  EXPECT_EQ(nullptr, exact.Find("abc"));
  // Starting at the tail position skips the tail itself, so "ABC" is not matched.
  EXPECT_EQ(nullptr, folding.Find("abc", folding.GetTailPosition()));
}

TEST(VsListMap, IgnoreCaseKeysOfEveryLength) {
  CVsListMap<CVsString, int> map(true);
  // The keys are of one, two and more than sixteen bytes, and one holds non-ASCII bytes, so
  // folding is exercised across key lengths.
  const char *keys[] = {"Section:Key", "Ab", "Q", "MixedCaseLongerThanSixteen", "x\xC3\xA9y"};
  int i = 0;
  for (const char *k : keys)
    map[k] = ++i;
  const char *lookups[] = {"section:key", "aB", "q", "mixedcaselongerthansixteen", "X\xC3\xA9Y"};
  i = 0;
  for (const char *k : lookups) {
    int v = 0;
    EXPECT_TRUE(map.Lookup(k, v)) << k;
    EXPECT_EQ(++i, v) << k;
  }
  EXPECT_FALSE(map.Lookup("x\xC3\x89y", i));  // only ASCII letters fold

  CVsListMap<CVsString, int> exact;
  exact["Section:Key"] = 1;
  // Without the flag, a key that differs only in case is not found.
  EXPECT_EQ(nullptr, exact.Find("section:key"));
  EXPECT_NE(nullptr, exact.Find("Section:Key"));
}

// A new entry's value starts value-initialised, even in a recycled node that
// held another entry before.
TEST(VsListMap, SubscriptGivesFreshValues) {
  // Pod has no constructor, so pods[k] reading zeros shows that the map value-initialises new
  // entries.
  struct Pod {
    int a;
    void *p;
  };
  CVsListMap<uint32_t, int> counts;
  CVsListMap<uint32_t, Pod> pods;
  // Thirty entries per map are written and then removed. The freed nodes still held 1000+k, 7 and
  // &counts, which would show through if a reused node were not reset.
  for (uint32_t k = 0; k < 30; ++k) {
    counts[k] = 1000 + static_cast<int>(k);
    pods[k] = Pod{7, &counts};
  }
  for (uint32_t k = 0; k < 30; ++k) {
    counts.RemoveKey(k);
    pods.RemoveKey(k);
  }
  for (uint32_t k = 100; k < 130; ++k) {
    // ++counts[k] giving 1 means the new int started at 0, not at a recycled 1000+k.
    EXPECT_EQ(1, ++counts[k]) << k;
    EXPECT_EQ(0, pods[k].a) << k;
    EXPECT_EQ(nullptr, pods[k].p) << k;
  }

  CVsListMap<CVsString, int> map;
  map["a"] = 1;
  // A subscript with no assignment still inserts "b" with a zero value. Assigning later updates it
  // in place, so the count stays 2 and "b" remains at the tail.
  map["b"];
  EXPECT_EQ(2u, map.GetCount());
  map["b"] = 5;
  EXPECT_EQ(2u, map.GetCount());
  EXPECT_EQ(map.GetTailPosition(), map.Find("b"));
}

TEST(VsListMap, OrderAndPlacement) {
  CVsListMap<int, int> map;
  for (int k = 1; k <= 4; ++k)
    map.SetAt(k, k * 10);
  map.SetAt(2, 99);  // keeps its place
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 10}, {2, 99}, {3, 30}, {4, 40}}), Entries(map));
  // A null anchor places the entry at the tail. An existing key is moved there and its value
  // replaced, so 1 moves from the head with its value now 11.
  map.InternalInsertAfter(nullptr, 1, 11);  // moves to the tail
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 99}, {3, 30}, {4, 40}, {1, 11}}), Entries(map));
  map.InternalInsertBefore(nullptr, 4, 44);  // moves to the head
  EXPECT_EQ((std::vector<std::pair<int, int>>{{4, 44}, {2, 99}, {3, 30}, {1, 11}}), Entries(map));
  // FindInBucket takes a hash from GetHash plus the key and returns the entry, which serves as a
  // placement anchor.
  auto *three = map.FindInBucket(map.GetHash(3), 3);
  // Trace from {4,2,3,1}: 5 goes right after 3, giving {4,2,3,5,1}. Then 4 moves right before 3,
  // giving {2,4,3,5,1}. Placing 3 after itself keeps its place and only sets 33.
  map.InternalInsertAfter(three, 5, 50);
  map.InternalInsertBefore(three, 4, 4);
  map.InternalInsertAfter(three, 3, 33);  // after itself: stays
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 99}, {4, 4}, {3, 33}, {5, 50}, {1, 11}}),
            Entries(map));

  CVsListMap<int, int> copy;
  // copy starts with 5→0. When the map's entries are appended, 5 ends up between 3 and 1 with 50,
  // because the existing key is moved to the tail as the map's 5 arrives. Appending copy to itself
  // then changes nothing.
  copy.SetAt(5, 0);
  copy.AddTail(&map);
  copy.AddTail(&copy);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 99}, {4, 4}, {3, 33}, {5, 50}, {1, 11}}),
            Entries(copy));
}

TEST(VsListMap, CopiesAreIndependent) {
  // The arguments are the ignore-case flag and a hash size of 7, which GetHashSize reports back.
  CVsListMap<CVsString, int> map(true, 7);
  map["B"] = 2;
  map["a"] = 1;
  CVsListMap<CVsString, int> copy(map);
  CVsListMap<CVsString, int> assigned;
  assigned["z"] = 26;
  assigned = map;
  map["b"] = 20;
  // Since map ignores case, "b" overwrites "B" and RemoveKey("A") removes "a". Neither change
  // reaches copy or assigned.
  map.RemoveKey("A");
  // A copy takes the configuration too; an assignment keeps its own.
  EXPECT_TRUE(copy.IsIgnoreCase());
  EXPECT_EQ(7u, copy.GetHashSize());
  EXPECT_FALSE(assigned.IsIgnoreCase());
  for (const auto *m : {&copy, &assigned})
    EXPECT_EQ((std::vector<std::pair<CVsString, int>>{{"B", 2}, {"a", 1}}), Entries(*m));
  // CVsListMap2 and CVsList copies likewise keep their entries after the source's RemoveAll, and
  // the list copy keeps the case flag.
  CVsListMap2<int, int, int> two;
  two.SetAt(1, 2, 3);
  CVsListMap2<int, int, int> twoCopy(two);
  two.RemoveAll();
  int v1 = 0, v2 = 0;
  EXPECT_TRUE(twoCopy.Lookup(1, v1, v2));
  EXPECT_EQ(3, v2);
  CVsList<CVsString> list(true);
  list.AddTail("x");
  CVsList<CVsString> listCopy(list);
  list.RemoveAll();
  EXPECT_TRUE(listCopy.IsIgnoreCase());
  EXPECT_EQ(1u, listCopy.GetCount());
}

TEST(VsListMap, RemoveAllKeepsTheBuckets) {
  CVsListMap<int, int> map;
  // The bucket array is not allocated until the first insert, and FindInBucket on such a map
  // returns null.
  EXPECT_EQ(nullptr, map.InternalBucketArray());
  EXPECT_EQ(nullptr, map.FindInBucket(0, 0));
  for (int k = 0; k < 50; ++k)
    map[k] = k;
  const void *buckets = map.InternalBucketArray();
  ASSERT_NE(nullptr, buckets);
  // RemoveAll empties entries and positions but keeps the bucket array; after refilling 50 keys
  // the same array pointer is in use.
  map.RemoveAll();
  EXPECT_EQ(0u, map.GetCount());
  EXPECT_EQ(nullptr, map.GetHeadPosition());
  EXPECT_EQ(nullptr, map.Find(7));
  for (int k = 0; k < 50; ++k)
    map[k] = -k;
  EXPECT_EQ(buckets, map.InternalBucketArray());
  int v = 0;
  EXPECT_TRUE(map.Lookup(49, v));
  EXPECT_EQ(-49, v);
}

// Random operation scripts against std::unordered_map plus an order list;
// small bucket counts force long chains.
TEST(VsListMap, AgreesWithStandardContainers) {
  // With 1 or 7 buckets, the 60 possible keys form long chains. Seeding with the bucket count
  // makes each run repeatable.
  for (uint32_t buckets : {1u, 7u, 101u}) {
    std::mt19937 rng(buckets);
    CVsListMap<CVsString, int> map(false, buckets, 3);
    std::unordered_map<std::string, int> ref;
    std::list<std::string> order;
    for (int step = 0; step < 4000; ++step) {
      std::string key = "k" + std::to_string(rng() % 60);
      int value = static_cast<int>(rng() % 1000);
      // Cases 0 and 1 use SetAt, which appends new keys and leaves existing ones in place. Case 2
      // moves the key to the tail. Case 3 removes it. Case 4 adds through the subscript, where a
      // new key starts at 0 and goes to the tail.
      switch (rng() % 5) {
        case 0:
        case 1:
          if (!ref.count(key))
            order.push_back(key);
          ref[key] = value;
          map.SetAt(key.c_str(), value);
          break;
        case 2:
          // Removing and then pushing back mirrors the map moving an existing key to the tail.
          if (ref.count(key))
            order.remove(key);
          order.push_back(key);
          ref[key] = value;
          map.InternalInsertAfter(nullptr, key.c_str(), value);
          break;
        case 3:
          EXPECT_EQ(ref.erase(key) == 1, map.RemoveKey(key.c_str()));
          order.remove(key);
          break;
        case 4:
          if (!ref.count(key))
            order.push_back(key);
          ref[key] += value;
          map[key.c_str()] += value;
          break;
      }
      // The count is checked after every step, so the first divergence is reported with its step
      // number.
      ASSERT_EQ(ref.size(), map.GetCount()) << "step " << step;
    }
    // At the end the map's walk must match the order list key by key, and each value must match
    // the reference map.
    std::vector<std::pair<CVsString, int>> got = Entries(map);
    ASSERT_EQ(order.size(), got.size());
    auto it = order.begin();
    for (const auto &e : got) {
      EXPECT_EQ(*it, std::string(e.first)) << buckets;
      EXPECT_EQ(ref[*it], e.second) << *it;
      ++it;
    }
  }
}

TEST(VsListMap2, TwoValuesPerKey) {
  CVsListMap2<_GUID, int, CVsString> map;
  _GUID a = {1, 2, 3, {4}}, b = {1, 2, 3, {5}};  // same hash, different keys
  map.SetAt(a, 1, "one");
  map.SetAt(b, 2, "two");
  // A null anchor for InternalInsertBefore moves b to the head and replaces both of its values, so
  // the head entry reads b, 22, "twenty-two".
  map.InternalInsertBefore(nullptr, b, 22, "twenty-two");
  int v1 = 0;
  CVsString v2;
  EXPECT_TRUE(map.Lookup(a, v1, v2));
  EXPECT_EQ(1, v1);
  EXPECT_STREQ("one", v2);
  _GUID k = {0, 0, 0, {0}};
  TVsStrick_VS_POS p = map.GetHeadPosition();
  map.GetNextAssoc(p, k, v1, v2);
  EXPECT_TRUE(k == b);
  EXPECT_EQ(22, v1);
  EXPECT_STREQ("twenty-two", v2);
}

// Counted tracks how many instances are alive, so each delete done by a guard shows up in live.
struct Counted {
  static int live;
  Counted() { ++live; }
  ~Counted() { --live; }
};
int Counted::live = 0;

TEST(VsScopeGuards, ReleaseUnlessHandedOut) {
  Counted *kept = nullptr;
  {
    Counted *one = new Counted;
    Counted *two = new Counted;
    Counted *arr = new Counted[3];
    Counted *handed = new Counted[2];
    char *block = static_cast<char *>(VsAlloc(64));
    // Each guard releases its variable at scope end unless that variable is null by then. Setting
    // two and handed to null after the guards are built stops their release, so the guards see
    // later changes to the variables.
    CVsEnsureDeleteCalled<Counted> g1(one);
    CVsEnsureDeleteCalled<Counted> g2(two);
    CVsEnsureArrayDeleteCalled<Counted> g3(arr);
    CVsEnsureArrayDeleteCalled<Counted> g4(handed);
    CVsEnsureFreeCalled<char> g5(block);
    // 1 + 1 + 3 + 2 = 7 Counted objects; the VsAlloc block is raw memory and is not counted.
    EXPECT_EQ(7, Counted::live);
    kept = two;
    two = nullptr;
    delete[] handed;
    handed = nullptr;
  }
  // Only kept survives: one and the three-element arr are released by their guards, handed was
  // deleted by hand and its guard saw null, and two was handed out.
  EXPECT_EQ(1, Counted::live);
  delete kept;
  EXPECT_EQ(0, Counted::live);
}

}  // namespace

// Keys a peer chooses (Call-IDs) that share their first and last bytes must
// still spread over the buckets: the whole key is hashed.
TEST(VsListMap, KeysDifferingOnlyInTheMiddleSpread) {
  // 10,000 keys over 1009 buckets average about ten per bucket.
  const uint32_t buckets = 1009;
  std::vector<int> counts(buckets, 0);
  CVsListMap<CVsString, int> map(false, buckets);
  for (int i = 0; i < 10000; ++i) {
    char key[64];
    // Every key has the same sixteen leading A's, sixteen trailing Z's and host suffix, and only
    // the five-digit counter differs.
    snprintf(key, sizeof key, "AAAAAAAAAAAAAAAA%05dZZZZZZZZZZZZZZZZ@10.0.0.1", i);
    // The spread is measured from GetHash modulo the bucket count, independently of how the map
    // itself uses the hash.
    ++counts[map.GetHash(CVsString(key)) % buckets];
    map[CVsString(key)] = i;
  }
  int largest = 0;
  for (int c : counts)
    largest = std::max(largest, c);
  // About 10 per bucket on average; the old first/last-bytes hash put all
  // 10,000 in one.
  EXPECT_LT(largest, 40);
  int found = 0;
  // A separately built key with equal text finds its entry among the 10,000.
  EXPECT_TRUE(map.Lookup(CVsString("AAAAAAAAAAAAAAAA04711ZZZZZZZZZZZZZZZZ@10.0.0.1"), found));
  EXPECT_EQ(found, 4711);
}
