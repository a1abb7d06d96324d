// CVsList and CVsListMap against std::list and std::unordered_map over
// operation scripts read from the input.
#include "foundation/vslist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <unordered_map>

namespace {

void Check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "mismatch: %s\n", what);
    abort();
  }
}

}  // namespace

// Bucket counts of 1–13 and blocks of 1–5 entries keep collisions and block growth frequent. After
// these, the input is read as pairs of operation byte and argument byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  uint32_t buckets = 1 + data[0] % 13;
  uint32_t perBlock = 1 + data[1] % 5;
  CVsListMap<CVsString, int> map(false, buckets, perBlock);
  std::unordered_map<std::string, int> ref;
  std::list<std::string> order;
  CVsList<int> list(false, perBlock);
  std::list<int> refList;

  for (size_t i = 2; i + 1 < size; i += 2) {
    uint8_t op = data[i] % 8;
    uint8_t arg = data[i + 1];
    // The key is 1–3 copies of one letter from 'a' to 'g', so keys repeat often. For example, arg
    // 10 gives 2 copies of 'd', which is "dd".
    std::string key(1 + arg % 3, static_cast<char>('a' + arg % 7));
    int value = arg;
    switch (op) {
      // The order list holds the iteration order the map is expected to keep. SetAt appends a new
      // key and leaves an existing one in place, while inserting after or before nullptr moves the
      // key to the tail or the head.
      case 0:
        if (!ref.count(key))
          order.push_back(key);
        ref[key] = value;
        map.SetAt(key.c_str(), value);
        break;
      case 1:
        if (ref.count(key))
          order.remove(key);
        order.push_back(key);
        ref[key] = value;
        map.InternalInsertAfter(nullptr, key.c_str(), value);
        break;
      case 2:
        if (ref.count(key))
          order.remove(key);
        order.push_front(key);
        ref[key] = value;
        map.InternalInsertBefore(nullptr, key.c_str(), value);
        break;
      case 3:
        Check((ref.erase(key) == 1) == map.RemoveKey(key.c_str()), "RemoveKey");
        order.remove(key);
        break;
      case 4:
        if (!ref.count(key))
          order.push_back(key);
        ref[key] += value;
        // A missing key is expected to be created with value 0 at the tail, as the reference map
        // does, before the value is added.
        map[key.c_str()] += value;
        break;
      case 5:
        list.AddTail(value);
        refList.push_back(value);
        break;
      case 6:
        list.AddHead(value);
        refList.push_front(value);
        break;
      case 7: {
        // Only values below 16 can be found this way; when the search fails, an odd argument
        // clears the whole map instead.
        TVsStrick_VS_POS p = list.Find(value % 16);
        auto it = refList.begin();
        while (it != refList.end() && *it != value % 16)
          ++it;
        Check((p != nullptr) == (it != refList.end()), "Find");
        if (p) {
          list.RemoveAt(p);
          refList.erase(it);
        } else if (arg & 1) {
          map.RemoveAll();
          ref.clear();
          order.clear();
        }
        break;
      }
    }
    Check(map.GetCount() == ref.size(), "map count");
    Check(list.GetCount() == refList.size(), "list count");
  }
  // The map's walk must match the expected order in length, keys and values.
  TVsStrick_VS_POS p = map.GetHeadPosition();
  for (const std::string &k : order) {
    Check(p != nullptr, "map order length");
    CVsString key;
    int value;
    map.GetNextAssoc(p, key, value);
    Check(k == static_cast<const char *>(key) && ref[k] == value, "map order");
  }
  Check(p == nullptr, "map order end");
  p = list.GetHeadPosition();
  for (int v : refList)
    Check(p && list.GetNext(p) == v, "list order");
  return 0;
}
