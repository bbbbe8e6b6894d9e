// The STUN codec (RFC 8489): parses datagrams into StunMessage values through a bounds-checked reader
// and serialises them, with MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32).
#pragma once

#include "ice/stun_message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::ice {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeaderSize = 20;

// Quick demultiplexing test: the header could start a STUN message of that exact size.
bool looksLikeStun(const uint8_t* data, std::size_t size);

// nullopt for anything malformed: bad header, truncated or overlong attribute, wrong FINGERPRINT,
// FINGERPRINT not last. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored.
std::optional<StunMessage> parseStun(const uint8_t* data, std::size_t size);

// Checks MESSAGE-INTEGRITY of a message that parseStun accepted, against the key (short-term: the
// password; long-term: longTermKey).
bool verifyStunIntegrity(const uint8_t* data, std::size_t size, const StunMessage& parsed,
                         const std::vector<uint8_t>& key);

// Adds MESSAGE-INTEGRITY when key is not empty, then FINGERPRINT when asked.
std::vector<uint8_t> serializeStun(const StunMessage& message, const std::vector<uint8_t>& key,
                                   bool fingerprint);

std::vector<uint8_t> shortTermKey(const std::string& password);
// MD5(username ":" realm ":" password), RFC 8489 section 9.2.2.
std::vector<uint8_t> longTermKey(const std::string& username, const std::string& realm,
                                 const std::string& password);

TransactionId newTransactionId();

} // namespace quor::ice
