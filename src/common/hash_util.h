// MD5 digests of memory and files, and the value encoding that the product uses for values it keeps on
// disk or in the registry.
//
// Digest text: the 16 digest bytes as 32 upper-case hexadecimal characters.
//
// Value encoding: the text's bytes packed into little-endian 32-bit words, the last one zero-padded, one
// more word holding the text's length, all of them encrypted together with XXTEA (the corrected block
// TEA) under a 16-byte key, written out little-endian and encoded as Base64 (RFC 4648 alphabet, "="
// padding, no line breaks). The key is given as text: its first 16 bytes, with every byte after the
// first zero byte set to zero (a shorter key is padded with zero bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- MD5 -------------------------------------------------------------------------------------------

// An MD5 computation fed piece by piece.
class Md5Context {
 public:
  Md5Context();
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void Update(const void* data, size_t length);
  // Finishes the digest into `digest`; the context starts over afterwards.
  void Final(uint8_t digest[16]);
  // Whether the context works (false only when the crypto library could not give one).
  bool ok() const { return ctx_ != nullptr; }

 private:
  void* ctx_;
};

std::string Md5OfBuffer(const void* data, size_t length);
std::string Md5OfBuffer(std::string_view data);

// The digest of a file, read in blocks of 64 KiB. No value when the file cannot be opened or a read
// fails (a missing file, a folder, an unreadable device), so that a failure never looks like a digest.
// `Md5OfFile` takes a Windows path of this machine; `Md5OfHostFile` a host path.
std::optional<std::string> Md5OfFile(std::string_view windows_path);
std::optional<std::string> Md5OfHostFile(const std::filesystem::path& host_path);

// Whether the text is an MD5 digest: exactly 32 hexadecimal digits (either case).
bool IsValidMd5(std::string_view text);

// Whether a computed digest matches an announced one: both must be valid digests; case is ignored.
bool Md5Matches(const std::optional<std::string>& computed, std::string_view announced);

// ---- value encoding --------------------------------------------------------------------------------

// Base64 text of the encoded value; empty for an empty plaintext (or one of 4 GiB and more).
std::string EncryptToBase64(std::string_view key, std::string_view plaintext);
// The plaintext; empty when the text (taken up to a zero character) is not Base64 of a multiple of four
// characters, decodes to 4 bytes or fewer, or its length word is out of range (a wrong key mostly shows
// there; not always: a wrong key can give meaningless bytes).
std::string DecryptFromBase64(std::string_view key, std::string_view text);

// The building blocks. `XxteaEncrypt` turns a plaintext (1 byte or more) into the encoded value's bytes
// before Base64: data words and length word, encrypted; empty for an empty plaintext. `XxteaDecrypt`
// reverses it: the bytes are packed into words (zero-padded), decrypted when there are two words or
// more, and the last word is the plaintext's length, valid from 4 x words - 7 to 4 x words - 4; no
// value when it is out of that range.
std::string XxteaEncrypt(std::string_view plaintext, std::string_view key);
std::optional<std::string> XxteaDecrypt(std::string_view data, std::string_view key);

