// Protection of the passwords kept in the registry store: a secret box
// (XSalsa20-Poly1305) under a per-user key kept in the state folder. A stored
// text without the protection prefix is clear text and is read as it is.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::platform {

// Raised when the key file can neither be read nor made, or has the wrong size.
class DataProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thread-safe once constructed.
class DataProtection {
 public:
  static constexpr std::size_t kKeySize = 32;

  // Reads the key file, or makes it (32 random bytes, mode 0600) when it is
  // missing. Processes making it at the same moment end up with one key.
  explicit DataProtection(std::filesystem::path key_file);
  ~DataProtection();
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;

  // "dp1:" + base64(nonce || secret box), with a fresh nonce every time.
  // Empty text stays empty: there is nothing to hide.
  std::string Protect(std::string_view clear);

  // The clear text of a protected text. Text without the prefix, and text
  // with it that does not decode or authenticate under this key, comes back
  // unchanged (it is taken as clear text written by someone else).
  std::string Unprotect(std::string_view stored) const;

  static bool IsProtected(std::string_view stored);

  // The key file of a program state folder.
  static std::filesystem::path KeyFileIn(const std::filesystem::path& state_folder);

 private:
  std::array<unsigned char, kKeySize> key_{};
};

}  // namespace tovik::platform
