#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovik::platform {
namespace {

constexpr std::string_view kPrefix = "dp1:";
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

static_assert(DataProtection::kKeySize == crypto_secretbox_KEYBYTES);

[[noreturn]] void FailOn(const std::filesystem::path& file, const std::string& what) {
  throw DataProtectionError("data protection: " + what + " " + file.string() + ": " +
                            std::strerror(errno));
}

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw DataProtectionError("data protection: libsodium failed to start");
  });
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads the whole key file; false when it does not exist.
bool ReadKeyFile(const std::filesystem::path& key_file,
                 std::array<unsigned char, DataProtection::kKeySize>& key) {
  FileDescriptor fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    FailOn(key_file, "cannot open");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) FailOn(key_file, "cannot read");
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(key.size())) {
    throw DataProtectionError("data protection: " + key_file.string() + " is not a key of " +
                              std::to_string(key.size()) + " bytes");
  }
  std::size_t filled = 0;
  while (filled < key.size()) {
    const ssize_t got = ::read(fd.get(), key.data() + filled, key.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) FailOn(key_file, "cannot read");
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes a new key beside the key file and links it into place. link() never
// replaces an existing file, so when another process got there first its key
// stands and false comes back; and a reader never sees a half-written key.
bool InstallNewKey(const std::filesystem::path& key_file) {
  std::string staging = key_file.string() + ".new-XXXXXX";
  FileDescriptor fd(::mkstemp(staging.data()));  // mode 0600
  if (fd.get() < 0) FailOn(key_file, "cannot make a key beside");
  std::array<unsigned char, DataProtection::kKeySize> key{};
  randombytes_buf(key.data(), key.size());
  const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                       WriteAll(fd.get(), key.data(), key.size()) && ::fsync(fd.get()) == 0;
  sodium_memzero(key.data(), key.size());
  const bool linked = written && ::link(staging.c_str(), key_file.c_str()) == 0;
  const int link_error = errno;
  ::unlink(staging.c_str());
  if (!written) FailOn(key_file, "cannot write a key for");
  if (!linked && link_error != EEXIST) {
    errno = link_error;
    FailOn(key_file, "cannot install");
  }
  return linked;
}

std::string ToBase64(const std::vector<unsigned char>& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), kBase64Variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kBase64Variant);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// False when the text is not strict base64 from end to end.
bool FromBase64(std::string_view text, std::vector<unsigned char>& bytes) {
  bytes.resize(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, &end,
                        kBase64Variant) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  bytes.resize(size);
  return true;
}

}  // namespace

DataProtection::DataProtection(std::filesystem::path key_file) {
  InitSodium();
  if (ReadKeyFile(key_file, key_)) return;
  InstallNewKey(key_file);
  // Whoever won the race, the key on disk is now the one to use.
  if (!ReadKeyFile(key_file, key_)) {
    throw DataProtectionError("data protection: " + key_file.string() +
                              " vanished after its making");
  }
}

DataProtection::~DataProtection() { sodium_memzero(key_.data(), key_.size()); }

std::string DataProtection::Protect(std::string_view clear) {
  if (clear.empty()) return {};
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 clear.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        key_.data());
  return std::string(kPrefix) + ToBase64(box);
}

std::string DataProtection::Unprotect(std::string_view stored) const {
  if (!IsProtected(stored)) return std::string(stored);
  std::vector<unsigned char> box;
  if (!FromBase64(stored.substr(kPrefix.size()), box) ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::string(stored);
  }
  const unsigned char* nonce = box.data();
  const std::size_t sealed_size = box.size() - crypto_secretbox_NONCEBYTES;
  std::string clear(sealed_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, sealed_size, nonce,
                                 key_.data()) != 0) {
    return std::string(stored);
  }
  return clear;
}

bool DataProtection::IsProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

std::filesystem::path DataProtection::KeyFileIn(const std::filesystem::path& state_folder) {
  return state_folder / "protect.key";
}

}  // namespace tovik::platform
