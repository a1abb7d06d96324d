#include "portability/syscalls.h"

#include <gtest/gtest.h>

TEST(SyscallsTest, Placeholder) { SUCCEED(); }
