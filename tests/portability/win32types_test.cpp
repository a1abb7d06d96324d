#include "portability/win32types.h"

#include <gtest/gtest.h>

#include <cstdint>

// Message words carry heap pointers between threads; any 32-bit narrowing loses them
// (win32types.h checks their width when it is compiled). LPARAM is signed.
static_assert(static_cast<LPARAM>(-1) < 0 && static_cast<WPARAM>(-1) > 0, "LPARAM signed, WPARAM unsigned");

TEST(Win32Types, WordMacrosTakeTheLowBitsOfWideValues) {
  const struct {
    DWORD_PTR value;
    WORD lo, hi;
  } cases[] = {
      {0x12345678u, 0x5678, 0x1234},
      {static_cast<DWORD_PTR>(0xFFFFFFFF00010002ull), 0x0002, 0x0001},
      {0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.lo, LOWORD(c.value)) << std::hex << c.value;
    EXPECT_EQ(c.hi, HIWORD(c.value)) << std::hex << c.value;
  }
  EXPECT_EQ(static_cast<LONG>(0xBEEF0001u), MAKELONG(0x0001, 0xBEEF));
  EXPECT_EQ(static_cast<WORD>(0x0102), MAKEWORD(0x02, 0x01));
}

TEST(Win32Types, InvalidHandleIsAllOnesAtPointerWidth) {
  EXPECT_EQ(~static_cast<uintptr_t>(0), reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
  EXPECT_NE(reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE), 0xFFFFFFFFu);
}
