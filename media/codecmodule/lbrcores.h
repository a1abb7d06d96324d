// Entry points of the low-bit-rate codec cores that the codec layer calls.
#pragma once

#include "codecs/cores.h"
