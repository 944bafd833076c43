/*
 * Encrypts a login password for the server: SHA-256 of the key text gives a 32-byte key,
 * AES-256-CBC with the caller's vector encrypts the password, and standard Base64 turns the cipher
 * into text. The key lives in a KeyBytes that is wiped on every return, and the cipher context is
 * freed by its unique_ptr deleter on every path. Every OpenSSL failure ends with the same
 * UnknownError text.
 */
#include "common/client_lib/password_cipher.h"

#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velmora::client_lib {
namespace {

// One fixed text for every failure, so no password, key or vector byte can reach an error message.
constexpr char kCipherFailed[] = "the password cipher failed in OpenSSL";

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// 32 key bytes that are wiped when they go out of scope.
struct KeyBytes {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> bytes{};
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Result<std::string> encrypt_password(std::string_view password, std::string_view key_text,
                                     const CipherIv& iv) {
  KeyBytes key;
  unsigned int key_len = 0;
  // A successful digest must still yield exactly 32 bytes, the AES-256 key length.
  if (EVP_Digest(key_text.data(), key_text.size(), key.bytes.data(), &key_len, EVP_sha256(), nullptr) != 1 ||
      key_len != key.bytes.size()) {
    return Err(ErrorCode::UnknownError(kCipherFailed));
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), iv.data()) != 1) {
    return Err(ErrorCode::UnknownError(kCipherFailed));
  }
  // PKCS#7 padding is EVP's default; always one to sixteen padding bytes.
  std::vector<uint8_t> cipher(password.size() + kCipherIvSize);
  int written = 0;
  // Update emits only whole blocks. For a 20-byte password it writes 16 and holds 4, which Final
  // pads to a second block: cipher_len is 32, within the 36-byte buffer.
  if (EVP_EncryptUpdate(ctx.get(), cipher.data(), &written, reinterpret_cast<const uint8_t*>(password.data()),
                        static_cast<int>(password.size())) != 1) {
    return Err(ErrorCode::UnknownError(kCipherFailed));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), cipher.data() + written, &tail) != 1) {
    return Err(ErrorCode::UnknownError(kCipherFailed));
  }
  const size_t cipher_len = static_cast<size_t>(written) + static_cast<size_t>(tail);

  // EVP_EncodeBlock writes 4 characters per 3 bytes, a terminating NUL and
  // no line breaks.
  std::string encoded(4 * ((cipher_len + 2) / 3) + 1, '\0');
  // For 32 cipher bytes the buffer is 4 * (34 / 3) + 1 = 45, and EncodeBlock returns 44, not
  // counting its NUL.
  const int encoded_len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), cipher.data(),
                                          static_cast<int>(cipher_len));
  if (encoded_len < 0) return Err(ErrorCode::UnknownError(kCipherFailed));
  // Drops the terminating NUL and any unused room.
  encoded.resize(static_cast<size_t>(encoded_len));
  return encoded;
}

}  // namespace velmora::client_lib
