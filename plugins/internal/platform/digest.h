// Digests as lower-case hexadecimal text: the webhook signature and the stable handles derived
// from delivery ids. Thread-safe: each thread keeps its own OpenSSL objects.
#pragma once

#include <string>
#include <string_view>

namespace platform::digest {

// HMAC-SHA256 (RFC 2104) of `message` under `key`, as 64 lower-case hexadecimal digits.
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// SHA-256 of `message`, as 64 lower-case hexadecimal digits: the stable handle that services
// whose idempotency keys allow only a few characters get for a delivery id.
std::string SHA256Hex(std::string_view message);

}  // namespace platform::digest
