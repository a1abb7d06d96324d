// The error stack's unmarshalling on arbitrary bytes; whatever it accepts must
// marshal and unmarshal again to the same bytes.
#include "foundation/vserror.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CVsErrorStack stack;
  if (stack.Unmarshal(data, size) == nullptr) {
    if (stack.GetStackCount() != 0)
      abort();
    return 0;
  }
  std::vector<unsigned char> first(stack.GetMarshalCount());
  if (stack.Marshal(first.data()) != first.data() + first.size())
    abort();
  CVsErrorStack again;
  if (again.Unmarshal(first.data(), first.size()) != first.data() + first.size())
    abort();
  std::vector<unsigned char> second(again.GetMarshalCount());
  again.Marshal(second.data());
  if (first != second)
    abort();
  return 0;
}
