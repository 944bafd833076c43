#pragma once

// The optional encryption of the login password, which the server reverses
// with the same key text and initialisation vector:
//   key     = SHA-256 of the key text's bytes (32 bytes)
//   cipher  = AES-256-CBC over the password's bytes with PKCS#7 padding, so
//             16 * (n / 16 + 1) bytes for an n-byte password
//   result  = standard Base64 of the cipher (RFC 4648 alphabet, "=" padding,
//             no line breaks)

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/result.h"

namespace velmora::client_lib {

inline constexpr size_t kCipherIvSize = 16;
using CipherIv = std::array<uint8_t, kCipherIvSize>;

// The Base64 text of the encrypted password. Fails with UnknownError only if
// OpenSSL itself fails; the error text names neither the password nor the
// key nor the vector. Scratch buffers holding the key or plain text are wiped.
Result<std::string> encrypt_password(std::string_view password, std::string_view key_text,
                                     const CipherIv& iv);

}  // namespace velmora::client_lib
