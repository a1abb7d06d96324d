// CVsListMap against std::unordered_map and CVsString against std::string,
// timed in the same run; prints ours / reference for each pair.
#include "foundation/vslist.h"
#include "foundation/vsstring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const int kKeys = 1000;

// Call-ID-like keys. The string hash folds the first and last eight bytes,
// so keys that differ only in the middle share one bucket chain: the second
// set shows that case.
std::vector<std::string> Keys(bool sharedEnds = false) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i)
    keys.push_back(sharedEnds ? "sip:user" + std::to_string(i * 7919) + "@example.org"
                              : std::to_string(i * 7919) + "a8f3c@192.0.2.50:" + std::to_string(i));
  return keys;
}

void Ours_MapInsert(benchmark::State &state) {
  // The keys are converted to CVsString before the loop, so the timing covers only building,
  // filling and destroying a fresh map each iteration.
  std::vector<std::string> raw = Keys();
  std::vector<CVsString> keys;
  for (const auto &k : raw)
    keys.emplace_back(k.c_str());
  // The map is built anew each iteration, so growth and teardown are counted, as they are for the
  // unordered_map reference.
  for (auto _ : state) {
    CVsListMap<CVsString, int> map;
    for (int i = 0; i < kKeys; ++i)
      map.SetAt(keys[i], i);
    benchmark::DoNotOptimize(map.GetCount());
  }
}
void Ref_MapInsert(benchmark::State &state) {
  std::vector<std::string> keys = Keys();
  for (auto _ : state) {
    std::unordered_map<std::string, int> map;
    for (int i = 0; i < kKeys; ++i)
      map[keys[i]] = i;
    benchmark::DoNotOptimize(map.size());
  }
}
void MapLookup(benchmark::State &state, bool sharedEnds) {
  std::vector<std::string> raw = Keys(sharedEnds);
  std::vector<CVsString> keys;
  for (const auto &k : raw)
    keys.emplace_back(k.c_str());
  // The map is filled once, outside the timing; only the 1000 lookups are timed.
  CVsListMap<CVsString, int> map(false, 1009);
  for (int i = 0; i < kKeys; ++i)
    map.SetAt(keys[i], i);
  for (auto _ : state) {
    int sum = 0, v = 0;
    // Summing the found values keeps the lookups from being optimised away; every key is present,
    // so all of them hit.
    for (int i = 0; i < kKeys; ++i)
      if (map.Lookup(keys[i], v))
        sum += v;
    benchmark::DoNotOptimize(sum);
  }
}
void Ours_MapLookup(benchmark::State &state) { MapLookup(state, false); }
void Ours_MapLookupSharedEnds(benchmark::State &state) { MapLookup(state, true); }
void RefMapLookup(benchmark::State &state, bool sharedEnds) {
  std::vector<std::string> keys = Keys(sharedEnds);
  // The unordered_map uses its default sizing, while our map is given explicit constructor
  // arguments.
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < kKeys; ++i)
    map[keys[i]] = i;
  for (auto _ : state) {
    int sum = 0;
    for (int i = 0; i < kKeys; ++i) {
      auto it = map.find(keys[i]);
      if (it != map.end())
        sum += it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void Ref_MapLookup(benchmark::State &state) { RefMapLookup(state, false); }
void Ref_MapLookupSharedEnds(benchmark::State &state) { RefMapLookup(state, true); }

// A Via-header-like string is used for the copy and compare pairs.
const char kText[] = "Via: SIP/2.0/UDP 192.0.2.50:5060;branch=z9hG4bK776asdhds;rport";

void Ours_StringCopy(benchmark::State &state) {
  CVsString s(kText);
  for (auto _ : state) {
    CVsString copy(s);
    // Each iteration copies and then destroys the copy, so both costs are timed.
    benchmark::DoNotOptimize(copy.GetStr());
  }
}
void Ref_StringCopy(benchmark::State &state) {
  std::string s(kText);
  for (auto _ : state) {
    std::string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}
void Ours_StringConcat(benchmark::State &state) {
  // Each iteration starts from an empty string and appends 32 × 12 = 384 bytes, so every
  // reallocation on the way is timed.
  for (auto _ : state) {
    CVsString s;
    for (int i = 0; i < 32; ++i)
      s += "header-part;";
    benchmark::DoNotOptimize(s.GetStr());
  }
}
void Ref_StringConcat(benchmark::State &state) {
  for (auto _ : state) {
    std::string s;
    for (int i = 0; i < 32; ++i)
      s += "header-part;";
    benchmark::DoNotOptimize(s.data());
  }
}
void Ours_StringCompare(benchmark::State &state) {
  CVsString a(kText), b(kText);
  // b differs from a only in its last character ('t' becomes 'T'), so the compare must scan the
  // whole string before it decides.
  b.SetAt(b.GetLength() - 1, 'T');
  for (auto _ : state)
    benchmark::DoNotOptimize(a.Compare(b));
}
void Ref_StringCompare(benchmark::State &state) {
  std::string a(kText), b(kText);
  b.back() = 'T';
  for (auto _ : state)
    benchmark::DoNotOptimize(a.compare(b));
}

BENCHMARK(Ours_MapInsert);
BENCHMARK(Ref_MapInsert);
BENCHMARK(Ours_MapLookup);
BENCHMARK(Ref_MapLookup);
BENCHMARK(Ours_MapLookupSharedEnds);
BENCHMARK(Ref_MapLookupSharedEnds);
BENCHMARK(Ours_StringCopy);
BENCHMARK(Ref_StringCopy);
BENCHMARK(Ours_StringConcat);
BENCHMARK(Ref_StringConcat);
BENCHMARK(Ours_StringCompare);
BENCHMARK(Ref_StringCompare);

// Console output plus the time per iteration of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
    // The normal console table is still printed.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nours / reference (below 1 is faster):\n");
  // Iterates the names in sorted order. Only Ours_ entries are taken: the five-character prefix is
  // stripped and Ref_ is added in its place, so Ours_MapLookupSharedEnds pairs with
  // Ref_MapLookupSharedEnds.
  for (const auto &t : reporter.times) {
    if (t.first.rfind("Ours_", 0) != 0)
      continue;
    std::string name = t.first.substr(5);
    auto ref = reporter.times.find("Ref_" + name);
    // A pair is skipped when its reference did not run (for example, when left out by a filter) or
    // reports zero time.
    if (ref != reporter.times.end() && ref->second > 0)
      printf("  %-22s %6.2f  (CVs %s vs std)\n", name.c_str(), t.second / ref->second,
             name.rfind("Map", 0) == 0 ? "ListMap" : "String");
  }
  benchmark::Shutdown();
  return 0;
}
