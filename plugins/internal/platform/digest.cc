// The two digests this system computes: HMAC-SHA256 over a webhook body (its signature) and
// SHA-256 of a delivery id (the short stable handle that services with narrow idempotency keys
// get). Both as lower-case hexadecimal, and both keep their OpenSSL objects per thread. And the
// HMAC in base64, with base64 both ways, for the Standard Webhooks signature and its secret.
#include "platform/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>

namespace platform::digest {

namespace {

// OpenSSL 3 looks the algorithm and the digest up again on every one-shot HMAC() call, which
// costs several times the hashing of a notification: a delivery loop signs with one secret, so
// each thread keeps one context keyed with the last secret and only re-initialises it.
class KeyedMAC {
 public:
  ~KeyedMAC() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // The MAC of `message` into `out` (room for EVP_MAX_MD_SIZE bytes); false when OpenSSL failed.
  bool Sign(std::string_view key, std::string_view message, unsigned char* out, size_t* len) {
    if (!Ready(key)) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    return EVP_MAC_update(ctx_, bytes, message.size()) == 1 &&
           EVP_MAC_final(ctx_, out, len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  bool Ready(std::string_view key) {
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac_ == nullptr) return false;
    if (ctx_ != nullptr && keyed_ && key == key_) return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
    if (ctx_ == nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
    if (ctx_ == nullptr) return false;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.assign(key);
    static const unsigned char kNoKey = 0;  // a non-null pointer for the empty key
    const auto* bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    keyed_ = EVP_MAC_init(ctx_, bytes, key.size(), params) == 1;
    return keyed_;
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

std::string hexDigits(const unsigned char* bytes, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  thread_local KeyedMAC keyed;
  if (!keyed.Sign(key, message, mac, &len)) len = 0;
  return hexDigits(mac, len);
}

namespace {

// SHA-256 fetched once per thread, with a context kept for reuse: EVP_Digest with EVP_sha256()
// looks the algorithm up in OpenSSL 3's provider tables and makes a context on every call,
// several times the cost of hashing a delivery id.
class Digest {
 public:
  Digest() = default;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }

  // The digest of `message` into `out` (room for EVP_MAX_MD_SIZE bytes); false when OpenSSL failed.
  bool Run(std::string_view message, unsigned char* out, unsigned int* len) {
    if (md_ == nullptr) md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
    return md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 &&
           EVP_DigestUpdate(ctx_, message.data(), message.size()) == 1 && EVP_DigestFinal_ex(ctx_, out, len) == 1;
  }

 private:
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace

std::string SHA256Hex(std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  thread_local Digest sha256;
  if (!sha256.Run(message, digest, &len)) len = 0;
  return hexDigits(digest, len);
}

std::string HMACSHA256Base64(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // A context of its own: a webhook that sends both signatures signs with two keys, and each
  // context then stays keyed with its one.
  thread_local KeyedMAC keyed;
  if (!keyed.Sign(key, message, mac, &len)) return {};
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // "=" only at the end of the last group, and never more than two of them.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        d[k] = 0;
        ++pad;
        continue;
      }
      d[k] = base64Digit(c);
      if (d[k] < 0) return false;
    }
    const uint32_t v = static_cast<uint32_t>(d[0]) << 18 | static_cast<uint32_t>(d[1]) << 12 |
                       static_cast<uint32_t>(d[2]) << 6 | static_cast<uint32_t>(d[3]);
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

}  // namespace platform::digest
