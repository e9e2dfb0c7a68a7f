/*
 * Checks the MD5 helpers against fixed known digests and OpenSSL's EVP digest, for buffers,
 * Windows paths inside the prefix and host paths, plus the hex validator and matcher. The value
 * encoding is checked against an XXTEA reference written here: plaintext packed into little-endian
 * words with a trailing length word, encrypted, then wrapped in Base64, and every malformed text
 * must decode to an empty string.
 */
#include "common/hash_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "common/string_util.h"
#include "fixtures/temp_prefix.h"

namespace {

// One-shot EVP digest in upper-case hex, to compare with the helpers under test.
std::string LibcryptoMd5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr), 1);
  return BytesToHexUpper(digest, size);
}

// Same seed, same bytes; each byte is the low 8 bits of one mt19937 output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Md5, Rfc1321TestSuite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(Md5OfBuffer(input), digest) << input;
  // Fed piece by piece, and reused after Final.
  Md5Context ctx;
  // Feeding the input in two pieces must give the digest of the whole.
  ctx.Update("message ", 8);
  ctx.Update("digest", 6);
  uint8_t d[16];
  ctx.Final(d);
  EXPECT_EQ(BytesToHexUpper(d, 16), "F96B697D7CB7938D525A2F31AAF161D0");
  // After Final the context starts over: hashing a alone gives the digest of a, not of the earlier
  // text plus a.
  ctx.Update("a", 1);
  ctx.Final(d);
  EXPECT_EQ(BytesToHexUpper(d, 16), "0CC175B9C0F1B6A831C399E269772661");
}

TEST(Md5, FilesAroundTheReadBlockMatchLibcrypto) {
  fixtures::TempPrefix prefix;
  // Sizes sit just below, at and above 65536 bytes, plus empty, one byte and 1 MiB; each size
  // seeds its own data.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{1} << 20}) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string windows_path = "C:\\ProgramData\\file-" + std::to_string(size) + ".bin";
    const auto host = prefix.Host("C:\\ProgramData") / ("file-" + std::to_string(size) + ".bin");
    std::ofstream(host, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string expected = LibcryptoMd5(data);
    EXPECT_EQ(Md5OfBuffer(data), expected) << size;
    // The Windows path and the host path name the same file, so all three routes must agree.
    EXPECT_EQ(Md5OfFile(windows_path), expected) << size;
    EXPECT_EQ(Md5OfHostFile(host), expected) << size;
  }
}

TEST(Md5, UnreadableFilesGiveNoValueAndNeverMatch) {
  fixtures::TempPrefix prefix;
  EXPECT_EQ(Md5OfFile("C:\\ProgramData\\missing.7z"), std::nullopt);
  EXPECT_EQ(Md5OfFile("C:\\ProgramData"), std::nullopt);  // a folder
  EXPECT_EQ(Md5OfFile("relative\\path"), std::nullopt);
  EXPECT_EQ(Md5OfHostFile(prefix.dir() / "nothing"), std::nullopt);
  // A missing value never matches, and neither does the literal text null, even when both sides
  // read null.
  EXPECT_FALSE(Md5Matches(Md5OfFile("C:\\ProgramData\\missing.7z"), "null"));
  EXPECT_FALSE(Md5Matches(std::string("null"), "null"));
}

TEST(Md5, ValidatorAcceptsOnly32HexDigits) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"D41D8CD98F00B204E9800998ECF8427E", true},
      {"d41d8cd98f00b204e9800998ecf8427e", true},
      {"null", false},
      {"", false},
      {"D41D8CD98F00B204E9800998ECF8427", false},
      {"D41D8CD98F00B204E9800998ECF8427E0", false},
      {"G41D8CD98F00B204E9800998ECF8427E", false},
      {" D41D8CD98F00B204E9800998ECF8427", false},
      {std::string("D41D8CD98F00B204E9800998ECF842\0E", 32), false},
  };
  // Exactly 32 hex digits in either case; the embedded NUL case is 32 bytes long, so length alone
  // does not decide.
  for (const auto& c : cases) EXPECT_EQ(IsValidMd5(c.text), c.valid) << c.text;
  // Matching ignores case.
  EXPECT_TRUE(Md5Matches(std::string("D41D8CD98F00B204E9800998ECF8427E"), "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(Md5Matches(std::string("D41D8CD98F00B204E9800998ECF8427E"), "D41D8CD98F00B204E9800998ECF8427F"));
}

// XXTEA written out once more, straight from its definition, to check the word order, the rounds and
// the key schedule of the encoder.
std::vector<uint32_t> ReferenceXxtea(std::vector<uint32_t> v, const uint32_t k[4]) {
  const size_t n = v.size();
  uint32_t sum = 0;
  // Round count is 6 + 52 / n in words: 1 byte plus its length word is 2 words and 32 rounds, 80
  // bytes plus one is 21 words and 8 rounds.
  for (size_t round = 0; round < 6 + 52 / n; ++round) {
    sum += 0x9E3779B9u;
    const uint32_t e = (sum >> 2) & 3;
    for (size_t p = 0; p < n; ++p) {
      const uint32_t z = v[(p + n - 1) % n];
      const uint32_t y = v[(p + 1) % n];
      // Words are updated in place, so z is the already updated previous word, and for the last
      // word y wraps to the already updated v[0].
      v[p] += ((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
    }
  }
  return v;
}

std::string WordsToBytes(const std::vector<uint32_t>& w) {
  std::string s;
  for (uint32_t x : w) {
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(x >> (8 * i)));
  }
  return s;
}

TEST(ValueEncoding, EncryptsAsTheDefinitionSays) {
  const uint32_t key_words[4] = {0x64636261, 0x68676665, 0x6C6B6A69, 0x706F6E6D};  // "abcdefghijklmnop"
  for (size_t len : {1u, 3u, 4u, 5u, 8u, 27u, 80u}) {
    const std::string plain = RandomBytes(len, static_cast<uint32_t>(len));
    // Data words little-endian, zero-padded, then the length word.
    std::vector<uint32_t> words((len + 3) / 4, 0);
    // For len 5: one full word, a second with the fifth byte in its low 8 bits, then the word 5.
    for (size_t i = 0; i < len; ++i) words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(plain[i])) << (8 * (i % 4));
    words.push_back(static_cast<uint32_t>(len));
    const std::string expected = WordsToBytes(ReferenceXxtea(words, key_words));
    EXPECT_EQ(XxteaEncrypt(plain, "abcdefghijklmnop"), expected) << len;
    EXPECT_EQ(EncryptToBase64("abcdefghijklmnop", plain), base::Base64Encode(expected)) << len;
    EXPECT_EQ(XxteaDecrypt(expected, "abcdefghijklmnop"), plain) << len;
  }
  // Empty plaintext encrypts to nothing, but empty ciphertext does not decrypt.
  EXPECT_EQ(XxteaEncrypt("", "k"), "");
  EXPECT_EQ(XxteaDecrypt("", "k"), std::nullopt);
  // One word alone is not decrypted; its length word must be 0.
  EXPECT_EQ(XxteaDecrypt(std::string(4, '\0'), "k"), "");
  EXPECT_EQ(XxteaDecrypt(std::string("\x01\0\0\0", 4), "k"), std::nullopt);
}

TEST(ValueEncoding, RoundTripsEveryLengthFrom1To70) {
  const std::string key = "0123456789ABCDEF";
  for (size_t len = 1; len <= 70; ++len) {
    const std::string plain = RandomBytes(len, static_cast<uint32_t>(len) + 1000);
    const std::string encoded = EncryptToBase64(key, plain);
    const size_t words = (len + 3) / 4 + 1;
    // words counts data words plus the length word; Base64 of 4 * words bytes takes 4 * ceil(4 *
    // words / 3) characters, e.g. len 1 gives 8 bytes and 12 characters, len 5 gives 12 bytes and
    // 16.
    EXPECT_EQ(encoded.size(), 4 * ((4 * words + 2) / 3)) << len;
    EXPECT_EQ(DecryptFromBase64(key, encoded), plain) << len;
    // Decoding stops at a NUL, so anything after it is ignored.
    EXPECT_EQ(DecryptFromBase64(key, encoded + std::string(1, '\0') + "junk"), plain) << len;
  }
  // Sizes from the definition: 1 and 4 bytes give 8 encrypted bytes, 5 bytes 12.
  EXPECT_EQ(EncryptToBase64(key, "a").size(), 12u);
  // 8 bytes fill two groups of 3 with 2 left over, so one = pads the end.
  EXPECT_EQ(EncryptToBase64(key, "a").back(), '=');
  EXPECT_EQ(EncryptToBase64(key, "abcd").size(), 12u);
  EXPECT_EQ(EncryptToBase64(key, "abcde").size(), 16u);
  EXPECT_EQ(EncryptToBase64(key, ""), "");
}

TEST(ValueEncoding, KeysAreTakenUpToSixteenBytesAndTheFirstZero) {
  const std::string text = "{\"svid\":\"0123\"}";
  // A short key is padded with zero bytes to 16, bytes after the first NUL are ignored, bytes
  // beyond 16 are dropped, and the 16th byte counts.
  EXPECT_EQ(EncryptToBase64("short", text), EncryptToBase64(std::string("short\0\0\0\0\0\0\0\0\0\0\0", 16), text));
  EXPECT_EQ(EncryptToBase64(std::string("ab\0cd", 5), text), EncryptToBase64(std::string("ab\0xy", 5), text));
  EXPECT_EQ(EncryptToBase64("0123456789ABCDEFxyz", text), EncryptToBase64("0123456789ABCDEF", text));
  EXPECT_NE(EncryptToBase64("0123456789ABCDEF", text), EncryptToBase64("0123456789ABCDEG", text));
}

TEST(ValueEncoding, RejectsMalformedText) {
  const std::string key = "0123456789ABCDEF";
  const std::string good = EncryptToBase64(key, "hello world");
  ASSERT_EQ(DecryptFromBase64(key, good), "hello world");
  std::string bad_char = good;
  bad_char[3] = '*';
  std::string inner_pad = good;
  inner_pad[1] = '=';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not a multiple of 4", good.substr(0, good.size() - 1)},
      {"outside the alphabet", bad_char},
      {"padding inside", inner_pad},
      {"padding in the first position", "====" + good},
      {"character after padding", "QQ=A"},
      {"a lone padding character", "QQ==QQ=="},
      {"decodes to 4 bytes", base::Base64Encode("\x01\x02\x03\x04")},
      {"decodes to 1 byte", "QQ=="},
      {"truncated by one group", good.substr(0, good.size() - 4)},
      {"line break", good.substr(0, 4) + "\n" + good.substr(5)},
  };
  // Every malformed text decodes to an empty string; 4 bytes make a lone word, 1 byte no whole
  // word, and dropping the last group of the 16-byte ciphertext leaves 15 bytes, not whole words.
  for (const auto& [name, text] : cases) EXPECT_EQ(DecryptFromBase64(key, text), "") << name;
  // A wrong key is caught by the length word here (not always, in general).
  EXPECT_EQ(DecryptFromBase64("another key", good), "");
}

}  // namespace
