// Number widths and sentinel values shared by the component interfaces.
//
// Lines, accounts, counts, levels, codec numbers and IPv4 addresses cross the
// interfaces as 32-bit numbers on every platform, so a sentinel written as
// 0xFFFFFFFF by one component is the same value in every other.
#pragma once

#include <cstdint>

// RequestLineSelect: focus no line.
constexpr uint32_t kVsNoLineSelected = 0xFFFFFFFFu;
// NotifyLineState: keep the account the line already has.
constexpr uint32_t kVsKeepLineAccount = 0xFFFFFFFFu;
// NotifyEncoded: the codec number of a block with nothing to send.
constexpr uint32_t kVsNothingToSendCodec = 0xFFFFFFFFu;
// Focus: no line gets the sound device.
constexpr uint32_t kVsNoFocusLine = 0xFFFFFFFFu;
// A codec number that is not in the codec table.
constexpr uint32_t kVsAbsentCodec = 0xFFFFFFFFu;
// OnAccept: the connection server keeps the connection (no socket handed over).
constexpr uint32_t kVsNoHandedSocket = 0xFFFFFFFFu;

static_assert(sizeof(uint32_t) == 4 && sizeof(int32_t) == 4 && sizeof(uint16_t) == 2,
              "interface numbers have fixed widths");
static_assert(sizeof(bool) == 1, "a flag crosses as one byte");
