// Digests as lower-case hexadecimal text: the webhook signature and the stable handles derived
// from delivery ids; and base64, the form of a Standard Webhooks signature and secret.
// Thread-safe: each thread keeps its own OpenSSL objects.
#pragma once

#include <string>
#include <string_view>

namespace platform::digest {

// HMAC-SHA256 (RFC 2104) of `message` under `key`, as 64 lower-case hexadecimal digits.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// SHA-256 of `message`, as 64 lower-case hexadecimal digits: the stable handle that services
// whose idempotency keys allow only a few characters get for a delivery id.
std::string SHA256Hex(std::string_view message);

// HMAC-SHA256 of `message` under `key`, in standard padded base64 (Base64Encode); empty when
// OpenSSL failed.
std::string HMACSHA256Base64(std::string_view key, std::string_view message);

// `bytes` in standard padded base64 (RFC 4648, section 4: A-Z a-z 0-9 + /, "=" padding).
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded base64 into `out`: the length a multiple of four, "=" only as the last
// one or two characters, nothing else outside the alphabet (no white space). False for any other
// text, and `out` then holds anything.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace platform::digest
