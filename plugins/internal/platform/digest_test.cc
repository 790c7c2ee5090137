// The signature a webhook receiver checks and the handles derived from delivery ids: known
// vectors, and a thread's kept OpenSSL objects switching keys both ways; base64 both ways, as
// the Standard Webhooks signature and secret use it.
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace platform::digest {
namespace {

TEST(HMACTest, RFC4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view want;
  };
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4.push_back(c);
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Forward, then backward: the same key twice in a row and every change of key, both ways.
  for (const Case& c : cases) EXPECT_EQ(HMACSHA256Hex(c.key, c.data), c.want) << c.data;
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    EXPECT_EQ(HMACSHA256Hex(c->key, c->data), c->want) << c->data;
  }
}

TEST(SHA256Test, KnownVectors) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64Test, RFC4648VectorsBothWays) {
  // RFC 4648, section 10, and bytes that use the two last letters of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x01", 5), "//79AAE="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    std::string decoded = "left over";
    EXPECT_TRUE(Base64Decode(text, decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
}

TEST(Base64Test, DecodeRefusesAllButStrictPaddedBase64) {
  const std::string_view refused[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Z===",      // three "="
      "Zg==Zm8=",  // padding before the end
      "Zg=a",      // "=" before a digit
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm-v",      // the URL-safe alphabet
      "Zm_v",      // the URL-safe alphabet
      "Zm9v!A==",  // a character of neither alphabet
  };
  for (std::string_view text : refused) {
    std::string out;
    EXPECT_FALSE(Base64Decode(text, out)) << text;
  }
}

TEST(HMACTest, Base64FormOfTheSameMAC) {
  // RFC 4231 test cases 2 and 1, interleaved: a webhook that sends both signatures signs with
  // two keys in turn, and each form must keep to its own.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(HMACSHA256Base64("Jefe", "what do ya want for nothing?"),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
    EXPECT_EQ(HMACSHA256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  }
}

}  // namespace
}  // namespace platform::digest
