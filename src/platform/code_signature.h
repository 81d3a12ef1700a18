// The authenticity check made before any received or downloaded program is
// run. A signed file is its content, then the publisher's statement of what
// it is, then a 64-byte Ed25519 signature of the statement by the
// publisher, then the 8-byte magic "TVKSIG02":
//
//   content | statement (40) | signature (64) | "TVKSIG02"
//
// The statement, all numbers little-endian:
//
//   offset 0, u32: the purpose (1 a program update, 2 a program a quote
//                  server pushes to run)
//   offset 4, u32: the version, in hundredths (2.79 is 279)
//   offset 8, 32 bytes: the SHA-256 of the content
//
// So a file signed for one purpose never passes for the other, and an
// update is refused unless it is newer than the running program: an older
// file the publisher once signed cannot be served to downgrade it.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::string_view kSignatureMagic = "TVKSIG02";
inline constexpr std::size_t kStatementSize = 40;
namespace statement_offset {
inline constexpr std::size_t kPurpose = 0, kVersion = 4, kContentHash = 8;
}  // namespace statement_offset
static_assert(statement_offset::kContentHash + 32 == kStatementSize);
inline constexpr std::size_t kSignatureTrailerSize =
    kStatementSize + kSignatureSize + kSignatureMagic.size();

enum class SignedPurpose : std::uint32_t { kProgramUpdate = 1, kPushedProgram = 2 };

struct SignedStatement {
  SignedPurpose purpose = SignedPurpose::kProgramUpdate;
  std::uint32_t version = 0;  // hundredths
};

// This program's version in hundredths (2.78 is 278), from the build.
std::uint32_t RunningProgramVersion();
// Larger files are refused unread; no program the publisher ships is near it.
inline constexpr std::uintmax_t kMaxSignedFileSize = 256u * 1024 * 1024;

// The statement, when file_bytes end in a trailer whose signature verifies
// the statement under the publisher's key, the statement names `purpose`
// and the content's SHA-256. Nothing for a key that is not exactly 64 hex
// digits, for bytes shorter than the trailer, for a wrong magic, for a
// signature that does not verify, for another purpose or another content.
std::optional<SignedStatement> VerifySignedBytes(std::span<const std::uint8_t> file_bytes,
                                                 std::string_view publisher_key_hex,
                                                 SignedPurpose purpose);

// The same for a file, read a piece of kSignedFileChunk bytes at a time, so
// that a large installer never lies whole in memory; also nothing when the
// file cannot be read, is not a plain file, is larger than `max_size`, or
// changes size while it is read. The caller runs the file it checked, so it
// must sit in a folder only this program writes.
inline constexpr std::size_t kSignedFileChunk = 256 * 1024;
std::optional<SignedStatement> VerifySignedFile(const std::filesystem::path& file,
                                                std::string_view publisher_key_hex,
                                                SignedPurpose purpose,
                                                std::uintmax_t max_size = kMaxSignedFileSize);

// The publisher key in force: the text of publisher.pub in the state folder
// (blanks and line ends around it dropped) when that file exists, else the
// built-in key. A file that cannot be read gives no key at all, so that
// nothing runs rather than something signed by a key nobody chose.
std::string PublisherKeyOf(const std::filesystem::path& state_folder,
                           std::string_view built_in_key);

// content followed by its trailer, for `purpose` at `version`. For the test
// server and the tests; the program itself never signs.
std::vector<std::uint8_t> SignBytes(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t, 64> secret_key,
                                    SignedPurpose purpose, std::uint32_t version);

struct SigningKeys {
  std::string public_key_hex;  // 64 lower-case hex digits, the setting's form
  std::array<std::uint8_t, 64> secret_key;
};

// A fresh Ed25519 key pair.
SigningKeys MakeSigningKeys();

}  // namespace tovik::platform
