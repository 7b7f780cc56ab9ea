#pragma once

#include <string>
#include <string_view>

/// `bytes` in unpadded base64url (RFC 4648, section 5).
std::string base64url(std::string_view bytes);

/// `n` bytes from the system's cryptographic random source, in unpadded
/// base64url: 24 bytes give 32 characters, 48 give 64.
std::string randSecret(size_t n);

/// Whether `s` is a non-empty unpadded base64url text.
bool isBase64url(std::string_view s);
