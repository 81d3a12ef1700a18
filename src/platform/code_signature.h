// The authenticity check made before any received or downloaded program is
// run. A signed file is its content, then a 64-byte Ed25519 signature of the
// content by the publisher, then the 8-byte magic "TVKSIG01":
//
//   content | signature (64) | "TVKSIG01"
//
// The publisher's public key is 64 hex digits, from the build or from
// publisher.pub in the state folder, never from anything a peer can write;
// with no key, or a malformed one, nothing verifies. Functions are
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::string_view kSignatureMagic = "TVKSIG01";
inline constexpr std::size_t kSignatureTrailerSize = kSignatureSize + kSignatureMagic.size();
// Larger files are refused unread; no program the publisher ships is near it.
inline constexpr std::uintmax_t kMaxSignedFileSize = 256u * 1024 * 1024;

// Whether file_bytes end in a trailer whose signature verifies the bytes
// before it under the publisher's key. False for a key that is not exactly 64
// hex digits, for bytes shorter than the trailer, for a wrong magic and for a
// signature that does not verify.
bool VerifySignedBytes(std::span<const std::uint8_t> file_bytes,
                       std::string_view publisher_key_hex);

// The same for a file, read once into memory; also false when the file
// cannot be read or is larger than kMaxSignedFileSize. The caller runs the
// file it checked, so it must sit in a folder only this program writes.
bool VerifySignedFile(const std::filesystem::path& file, std::string_view publisher_key_hex);

// The publisher key in force: the text of publisher.pub in the state folder
// (blanks and line ends around it dropped) when that file exists, else the
// built-in key. A file that cannot be read gives no key at all, so that
// nothing runs rather than something signed by a key nobody chose.
std::string PublisherKeyOf(const std::filesystem::path& state_folder,
                           std::string_view built_in_key);

// content followed by its trailer. For the test server and the tests; the
// program itself never signs.
std::vector<std::uint8_t> SignBytes(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t, 64> secret_key);

struct SigningKeys {
  std::string public_key_hex;  // 64 lower-case hex digits, the setting's form
  std::array<std::uint8_t, 64> secret_key;
};

// A fresh Ed25519 key pair.
SigningKeys MakeSigningKeys();

}  // namespace tovik::platform
