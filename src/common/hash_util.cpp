/*
 * Computes MD5 digests of buffers and files with OpenSSL and compares them with announced hex
 * digests. It also encodes values with a keyed word transform wrapped in Base64. Md5Context owns
 * one EVP digest context: Update feeds bytes, and Final writes the digest and restarts the
 * context, so one object can hash several inputs in turn. Encoding appends the plaintext length as
 * a last word before the transform, and decoding checks that word against the data size before
 * cutting the output.
 */
#include "common/hash_util.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "common/string_util.h"
#include "platform/prefix.h"

// ---- MD5 -------------------------------------------------------------------------------------------

Md5Context::Md5Context() : ctx_(EVP_MD_CTX_new()) {
  // A context that fails to initialize is freed and set to null; Update then does nothing and
  // Final gives zeros.
  if (ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
  }
}

Md5Context::~Md5Context() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Md5Context::Update(const void* data, size_t length) {
  if (ctx_ != nullptr && length > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, length);
}

void Md5Context::Final(uint8_t digest[16]) {
  // The digest is zeroed first, so a null context still yields 16 defined bytes.
  std::memset(digest, 0, 16);
  if (ctx_ == nullptr) return;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned int size = 16;
  EVP_DigestFinal_ex(ctx, digest, &size);
  // Re-initializing after the final step readies the context for a new digest.
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
}

std::string Md5OfBuffer(const void* data, size_t length) {
  Md5Context ctx;
  ctx.Update(data, length);
  uint8_t digest[16];
  ctx.Final(digest);
  return BytesToHexUpper(digest, sizeof digest);
}

std::string Md5OfBuffer(std::string_view data) { return Md5OfBuffer(data.data(), data.size()); }

std::optional<std::string> Md5OfHostFile(const std::filesystem::path& host_path) {
  struct Closer {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file(std::fopen(host_path.c_str(), "rb"));
  if (!file) return std::nullopt;
  Md5Context ctx;
  if (!ctx.ok()) return std::nullopt;
  // Reads in 64 KiB blocks. A short read ends the loop either at end of file or on a read error,
  // and ferror tells the two apart.
  std::vector<uint8_t> block(65536);
  while (true) {
    const size_t got = std::fread(block.data(), 1, block.size(), file.get());
    ctx.Update(block.data(), got);
    if (got < block.size()) {
      if (std::ferror(file.get())) return std::nullopt;
      break;
    }
  }
  uint8_t digest[16];
  ctx.Final(digest);
  return BytesToHexUpper(digest, sizeof digest);
}

std::optional<std::string> Md5OfFile(std::string_view windows_path) {
  const auto host = platform::ToHostPath(windows_path);
  if (!host) return std::nullopt;
  return Md5OfHostFile(*host);
}

bool IsValidMd5(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool Md5Matches(const std::optional<std::string>& computed, std::string_view announced) {
  // Both sides must be exactly 32 hex digits; a missing digest or a malformed announced value
  // never matches.
  if (!computed || !IsValidMd5(*computed) || !IsValidMd5(announced)) return false;
  for (size_t i = 0; i < 32; ++i) {
    // Only ASCII capitals are lowered, so "ABCDEF" matches "abcdef" and digits pass unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower((*computed)[i]) != lower(announced[i])) return false;
  }
  return true;
}

// ---- value encoding --------------------------------------------------------------------------------

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

using Key = std::array<uint32_t, 4>;

Key MakeKey(std::string_view key) {
  uint8_t bytes[16] = {};
  // The key is read up to 16 bytes and stops at the first zero byte; a shorter key is zero-padded,
  // so "ab" and "ab\0cd" give the same key.
  for (size_t i = 0; i < 16 && i < key.size(); ++i) {
    if (key[i] == '\0') break;
    bytes[i] = static_cast<uint8_t>(key[i]);
  }
  Key k{};
  for (int i = 0; i < 4; ++i) {
    // Bytes are packed little-endian: bytes 01 02 03 04 become the word 0x04030201.
    k[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return k;
}

std::vector<uint32_t> ToWords(std::string_view bytes) {
  // The size rounds up: 5 bytes give 2 words, the second holding one byte and three zero bytes.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (8 * (i % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
  return out;
}

uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& k) {
  return ((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void EncryptWords(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  // A single word is left as is. XxteaEncrypt never passes one, because the length word makes n at
  // least 2.
  if (n < 2) return;
  // Fewer words get more rounds: 2 words give 6 + 26 = 32 rounds, and 53 or more words give 6.
  uint32_t rounds = 6 + static_cast<uint32_t>(52 / n);
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  do {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    const uint32_t y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  } while (--rounds);
}

void DecryptWords(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t rounds = 6 + static_cast<uint32_t>(52 / n);
  // Decoding starts from the sum that encoding ended with and walks the words and rounds in
  // reverse.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  do {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  } while (--rounds);
}

}  // namespace

std::string XxteaEncrypt(std::string_view plaintext, std::string_view key) {
  // Empty input gives an empty result, which callers read as failure. The size limit keeps the
  // length within one 32-bit word.
  if (plaintext.empty() || plaintext.size() > 0xFFFFFFF0u) return {};
  std::vector<uint32_t> words = ToWords(plaintext);
  // The trailing length word lets decoding recover the exact byte count. For example, 5 bytes
  // become 2 data words plus the length word 5, which is 12 output bytes.
  words.push_back(static_cast<uint32_t>(plaintext.size()));
  EncryptWords(words, MakeKey(key));
  return ToBytes(words, words.size() * 4);
}

std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key) {
  if (data.empty()) return std::nullopt;
  std::vector<uint32_t> words = ToWords(data);
  const size_t a = words.size();
  // Input under 5 bytes gives a single word, which is not transformed.
  if (a >= 2) DecryptWords(words, MakeKey(key));
  const int64_t length = words.back();
  const int64_t room = 4 * static_cast<int64_t>(a);
  // The length must fit the data words in front of the length word. With 3 words (12 bytes) it
  // must lie between 5 and 8; any other value, such as one produced by a wrong key, gives no
  // value.
  if (length < room - 7 || length > room - 4) return std::nullopt;
  return ToBytes(words, static_cast<size_t>(length));
}

std::string EncryptToBase64(std::string_view key, std::string_view plaintext) {
  const std::string encrypted = XxteaEncrypt(plaintext, key);
  // An empty plaintext gives an empty string rather than the Base64 of nothing.
  return encrypted.empty() ? std::string() : base::Base64Encode(encrypted);
}

std::string DecryptFromBase64(std::string_view key, std::string_view text) {
  // The text is cut at its first zero character, so anything after one, such as buffer padding, is
  // ignored.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return {};
  const auto bytes = base::Base64Decode(text);
  if (!bytes || bytes->empty()) return {};
  // Bad Base64, empty bytes or a failed length check all give an empty string.
  return XxteaDecrypt(*bytes, key).value_or(std::string());
}
