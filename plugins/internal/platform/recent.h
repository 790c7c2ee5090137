// A thread's last few answers of a pure function of a text. The same few addresses come back
// every poll cycle and every delivery (the host's base URL, the feed and heartbeat targets, a
// destination's address), and working one out again costs far more than comparing a few
// strings; a kept answer is the same answer because the function depends on the text alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

template <typename T, size_t kEntries = 4>
class RecentAnswers {
 public:
  // Texts longer than this are worked out every time, not kept.
  static constexpr size_t kLongest = 2048;

  // The kept answer for `text`, or null.
  const T* Find(std::string_view text) const {
    for (size_t i = 0; i < used_; i++) {
      if (texts_[i] == text) return &answers_[i];
    }
    return nullptr;
  }

  // Keeps `answer` for `text` in place of the oldest one, and returns it. The reference holds
  // until the next Keep.
  const T& Keep(std::string_view text, T answer) {
    if (text.size() > kLongest) {
      unkept_ = std::move(answer);
      return unkept_;
    }
    const size_t slot = next_;
    next_ = (next_ + 1) % kEntries;
    if (used_ < kEntries) used_++;
    texts_[slot].assign(text);
    answers_[slot] = std::move(answer);
    return answers_[slot];
  }

 private:
  std::string texts_[kEntries];
  T answers_[kEntries];
  T unkept_{};
  size_t used_ = 0;
  size_t next_ = 0;  // the entry to replace next, oldest first
};

}  // namespace platform
