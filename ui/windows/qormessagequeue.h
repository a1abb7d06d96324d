// The server messages the message window shows: parsing a reply's numbered
// message keys, the build, platform and already-shown filters, the queue and
// what is remembered of shown messages and declined categories. No window:
// tested on its own against the settings store.
#pragma once

#include "settings/qorsettingshelpers.h"  // CQorRectangle

#include <cstdint>
#include <deque>
#include <string>

// One queued message.
struct TQorServerMessage {
  uint64_t shownAt = 0;  // 0 while not shown yet
  uint32_t displaySeconds = 10;
  std::string id, text, url;
  uint32_t drawStyle = 2069;
  CQorRectangle override;
  std::string questionTitle, questionText, category;
  bool force = false;
};

// Orders build texts such as "1105d": the number first, then the letters
// (none before "a", "a" before "b", "z" before "aa"); -1, 0 or 1. A text
// without leading digits orders before every numbered one.
int QorCompareBuildTexts(const char *a, const char *b);

// Identifiers and categories become parts of setting names: 1 to 64 of
// letters, digits, "_", "." and "-".
bool QorIsMessageToken(const std::string &text);

// The window title a minimized message gets: its first line that is not
// blank, trimmed of blanks, tabs and line ends.
std::string QorMessageTitleFromText(const std::string &text);

class CQorMessageQueue {
 public:
  // More than this waiting is dropped from the tail.
  static constexpr size_t kMaxQueued = 20;
  // Remembered "shown" identifiers; the oldest go first.
  static constexpr size_t kMaxRemembered = 500;

  // Parses the reply and queues the messages that pass the filters (at the
  // front, before the current head, or at the tail). Returns how many.
  size_t Add(const char *reply, bool front, const char *ownBuild = nullptr);

  bool Empty() const { return m_queue.empty(); }
  size_t Size() const { return m_queue.size(); }
  TQorServerMessage &Head() { return m_queue.front(); }
  const TQorServerMessage &At(size_t i) const { return m_queue[i]; }
  void PopHead() {
    if (!m_queue.empty())
      m_queue.pop_front();
  }
  void Clear() { m_queue.clear(); }

  // "displayed_message:" + id = 1, keeping at most kMaxRemembered of them.
  static void RememberShown(const std::string &id);
  static bool WasShown(const std::string &id);
  // The stored answer for a category: 1 declined, 0 accepted, else none.
  static uint32_t CategoryAnswer(const std::string &category);
  static void StoreCategoryAnswer(const std::string &category, bool declined);

 private:
  std::deque<TQorServerMessage> m_queue;
};
