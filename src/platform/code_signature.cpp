#include "platform/code_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tovik::platform {
namespace {

constexpr std::size_t kPublicKeyHexSize = 2 * crypto_sign_PUBLICKEYBYTES;

static_assert(kSignatureSize == crypto_sign_BYTES);
static_assert(std::tuple_size_v<decltype(SigningKeys::secret_key)> == crypto_sign_SECRETKEYBYTES);

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("code signature: libsodium failed to start");
  });
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES>> ParseKey(std::string_view hex) {
  if (hex.size() != kPublicKeyHexSize) return std::nullopt;
  for (const char c : hex) {
    if (!IsHexDigit(c)) return std::nullopt;
  }
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::size_t size = 0;
  if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &size, nullptr) !=
          0 ||
      size != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void PutLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

using Statement = std::array<std::uint8_t, kStatementSize>;
using ContentHash = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

// The statement of a file's last kSignatureTrailerSize bytes when they end
// in the magic, its signature verifies under the key and it names
// `purpose`. The content's hash is compared afterwards (ContentIs), so a
// large file is only hashed once its trailer has passed.
std::optional<Statement> StatementOf(std::span<const std::uint8_t> trailer,
                                     std::string_view publisher_key_hex, SignedPurpose purpose) {
  const auto key = ParseKey(publisher_key_hex);
  if (!key) return std::nullopt;
  const std::span<const std::uint8_t> statement = trailer.first(kStatementSize);
  const std::span<const std::uint8_t> signature = trailer.subspan(kStatementSize, kSignatureSize);
  const std::span<const std::uint8_t> magic = trailer.last(kSignatureMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kSignatureMagic.begin(),
                  [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); })) {
    return std::nullopt;
  }
  if (crypto_sign_verify_detached(signature.data(), statement.data(), statement.size(),
                                  key->data()) != 0) {
    return std::nullopt;
  }
  if (GetLe32(statement, statement_offset::kPurpose) != static_cast<std::uint32_t>(purpose)) {
    return std::nullopt;
  }
  Statement copy{};
  std::copy(statement.begin(), statement.end(), copy.begin());
  return copy;
}

std::optional<SignedStatement> ContentIs(const Statement& statement, const ContentHash& hash) {
  if (!std::equal(hash.begin(), hash.end(), statement.begin() + statement_offset::kContentHash)) {
    return std::nullopt;
  }
  return SignedStatement{static_cast<SignedPurpose>(GetLe32(statement, statement_offset::kPurpose)),
                         GetLe32(statement, statement_offset::kVersion)};
}

std::optional<std::uintmax_t> PlainFileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

// Exactly `into.size()` bytes from `offset`; false when the file ends first.
bool ReadAt(int fd, std::span<std::uint8_t> into, std::uintmax_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The SHA-256 of the file's first `size` bytes, a chunk at a time.
std::optional<ContentHash> HashOfFirst(int fd, std::uintmax_t size) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> chunk(kSignedFileChunk);
  for (std::uintmax_t done = 0; done < size;) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uintmax_t>(chunk.size(), size - done));
    if (!ReadAt(fd, std::span(chunk).first(piece), done)) return std::nullopt;
    crypto_hash_sha256_update(&state, chunk.data(), piece);
    done += piece;
  }
  ContentHash hash{};
  crypto_hash_sha256_final(&state, hash.data());
  return hash;
}

std::optional<SignedStatement> VerifyOpenFile(int fd, std::string_view publisher_key_hex,
                                              SignedPurpose purpose, std::uintmax_t max_size) {
  const std::optional<std::uintmax_t> size = PlainFileSize(fd);
  if (!size || *size > max_size || *size < kSignatureTrailerSize) return std::nullopt;
  const std::uintmax_t content_size = *size - kSignatureTrailerSize;
  std::array<std::uint8_t, kSignatureTrailerSize> trailer{};
  if (!ReadAt(fd, trailer, content_size)) return std::nullopt;
  const std::optional<Statement> statement = StatementOf(trailer, publisher_key_hex, purpose);
  if (!statement) return std::nullopt;
  const std::optional<ContentHash> hash = HashOfFirst(fd, content_size);
  // A file that shrank or grew while it was read is not the file that was
  // checked.
  if (!hash || PlainFileSize(fd) != size) return std::nullopt;
  return ContentIs(*statement, *hash);
}

}  // namespace

std::uint32_t RunningProgramVersion() { return TOVIK_VERSION_HUNDREDTHS; }

std::optional<SignedStatement> VerifySignedBytes(std::span<const std::uint8_t> file_bytes,
                                                 std::string_view publisher_key_hex,
                                                 SignedPurpose purpose) {
  InitSodium();
  if (file_bytes.size() < kSignatureTrailerSize) return std::nullopt;
  const std::optional<Statement> statement =
      StatementOf(file_bytes.last(kSignatureTrailerSize), publisher_key_hex, purpose);
  if (!statement) return std::nullopt;
  const std::span<const std::uint8_t> content =
      file_bytes.first(file_bytes.size() - kSignatureTrailerSize);
  ContentHash hash{};
  crypto_hash_sha256(hash.data(), content.data(), content.size());
  return ContentIs(*statement, hash);
}

std::optional<SignedStatement> VerifySignedFile(const std::filesystem::path& file,
                                                std::string_view publisher_key_hex,
                                                SignedPurpose purpose, std::uintmax_t max_size) {
  InitSodium();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto statement = VerifyOpenFile(fd, publisher_key_hex, purpose, max_size);
  ::close(fd);
  return statement;
}

std::vector<std::uint8_t> SignBytes(std::span<const std::uint8_t> content,
                                    std::span<const std::uint8_t, 64> secret_key,
                                    SignedPurpose purpose, std::uint32_t version) {
  InitSodium();
  std::vector<std::uint8_t> signed_bytes(content.begin(), content.end());
  std::array<std::uint8_t, kStatementSize> statement{};
  PutLe32(statement, statement_offset::kPurpose, static_cast<std::uint32_t>(purpose));
  PutLe32(statement, statement_offset::kVersion, version);
  crypto_hash_sha256(statement.data() + statement_offset::kContentHash, content.data(),
                     content.size());
  signed_bytes.insert(signed_bytes.end(), statement.begin(), statement.end());
  std::array<std::uint8_t, kSignatureSize> signature{};
  crypto_sign_detached(signature.data(), nullptr, statement.data(), statement.size(),
                       secret_key.data());
  signed_bytes.insert(signed_bytes.end(), signature.begin(), signature.end());
  signed_bytes.insert(signed_bytes.end(), kSignatureMagic.begin(), kSignatureMagic.end());
  return signed_bytes;
}

SigningKeys MakeSigningKeys() {
  InitSodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  SigningKeys keys{};
  crypto_sign_keypair(public_key.data(), keys.secret_key.data());
  std::string hex(kPublicKeyHexSize + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), public_key.data(), public_key.size());
  hex.resize(kPublicKeyHexSize);
  keys.public_key_hex = std::move(hex);
  return keys;
}

std::string PublisherKeyOf(const std::filesystem::path& state_folder,
                           std::string_view built_in_key) {
  const std::filesystem::path file = state_folder / "publisher.pub";
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    return std::string(built_in_key);
  }
  std::ifstream in(file);
  std::string text;
  std::getline(in, text, '\0');
  if (!in.eof()) return {};
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace tovik::platform
