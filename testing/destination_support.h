// What the destination tests share: a loopback receiver to send to, the one request it got,
// and the whole text of an error chain (a credential hidden in a wrapped cause shows there).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "notifier/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "testing/fake_receiver.h"

namespace testing_support {

// Every text of the chain, one per line.
inline std::string Chain(const platform::Error& e) {
  std::string all;
  for (const platform::Error* p = &e; p != nullptr; p = p->cause()) all += p->text() + "\n";
  return all;
}

// `s` `n` times over.
inline std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A detection as most are: a person at 87.5% on the camera "Front door".
inline notifier::Message PlainMessage() {
  return notifier::Message{"cam-1:notification:d1", std::string(notifier::kPluginID), "cam-1", "Front door",
                           notifier::Detection{"d1", 1700000000000, "person", 0.875, "yolo"}};
}

// Characters that cuts and encodings must not split: one of four bytes, one of two.
inline const std::string kEmoji = "\xF0\x9F\x98\x80";
inline const std::string kEAcute = "\xC3\xA9";

// A receiver, a context, and the request the receiver got, which must be the only one.
class DestinationFixture : public ::testing::Test {
 protected:
  WireRequest OnlyRequest() const {
    auto seen = server.Requests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? WireRequest{} : seen[0];
  }

  FakeReceiver server;
  platform::Context ctx;
};

}  // namespace testing_support
