#include "platform/code_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

using ByteVector = std::vector<std::uint8_t>;

ByteVector FromHex(std::string_view hex) {
  ByteVector bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

ByteVector Concat(std::initializer_list<ByteVector> parts) {
  ByteVector all;
  for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const ByteVector kMagic = {'T', 'V', 'K', 'S', 'I', 'G', '0', '1'};

// Test 2 of RFC 8032 (Ed25519): a one-byte message, its key pair and its
// signature, so that the trailer layout is checked against numbers that do
// not come from this code.
const std::string kRfcSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const std::string kRfcPublicKey =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const ByteVector kRfcMessage = {0x72};
const std::string kRfcSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

const ByteVector kRfcSignedFile = Concat({kRfcMessage, FromHex(kRfcSignature), kMagic});

TEST(CodeSignature, PublishedVectorVerifiesAndSigningReproducesIt) {
  EXPECT_TRUE(VerifySignedBytes(kRfcSignedFile, kRfcPublicKey));

  const ByteVector secret = FromHex(kRfcSeed + kRfcPublicKey);  // libsodium's form: seed | public
  EXPECT_EQ(SignBytes(kRfcMessage, std::span<const std::uint8_t, 64>(secret.data(), 64)),
            kRfcSignedFile);
}

TEST(CodeSignature, OnlyAnIntactFileUnderTheRightKeyVerifies) {
  const SigningKeys keys = MakeSigningKeys();
  const SigningKeys other = MakeSigningKeys();
  const ByteVector content = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0xff, 'x'};
  const ByteVector good = SignBytes(content, keys.secret_key);
  ASSERT_EQ(good.size(), content.size() + 72);

  auto flipped = [&](std::size_t at) {
    ByteVector bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  std::string upper_key = keys.public_key_hex;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_hex_key = keys.public_key_hex;
  non_hex_key[10] = 'g';

  struct Case {
    const char* name;
    ByteVector bytes;
    std::string key;
    bool verifies;
  };
  const Case cases[] = {
      {"good", good, keys.public_key_hex, true},
      {"key in upper case", good, upper_key, true},
      {"empty content", SignBytes({}, keys.secret_key), keys.public_key_hex, true},
      {"content byte flipped", flipped(3), keys.public_key_hex, false},
      {"last content byte flipped", flipped(content.size() - 1), keys.public_key_hex, false},
      {"signature byte flipped", flipped(content.size() + 20), keys.public_key_hex, false},
      {"wrong magic", flipped(good.size() - 1), keys.public_key_hex, false},
      {"magic missing", ByteVector(good.begin(), good.end() - 8), keys.public_key_hex, false},
      {"one byte short of a trailer", ByteVector(good.end() - 71, good.end()), keys.public_key_hex,
       false},
      {"content cut", ByteVector(good.begin() + 1, good.end()), keys.public_key_hex, false},
      {"empty file", {}, keys.public_key_hex, false},
      {"wrong key", good, other.public_key_hex, false},
      {"key one digit short", good, keys.public_key_hex.substr(1), false},
      {"key one digit long", good, keys.public_key_hex + "0", false},
      {"key with a non-hex digit", good, non_hex_key, false},
      {"key with a blank", good, " " + keys.public_key_hex.substr(1), false},
      {"empty key", good, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySignedBytes(c.bytes, c.key), c.verifies) << c.name;
  }
}

TEST(CodeSignature, FileIsCheckedAsItsBytesAndRefusedWhenUnreadableOrHuge) {
  tovik::testing::TempDir dir;
  const SigningKeys keys = MakeSigningKeys();
  const ByteVector content(100'000, 0x5a);
  const ByteVector good = SignBytes(content, keys.secret_key);
  const std::filesystem::path file = dir / "setup";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));

  EXPECT_TRUE(VerifySignedFile(file, keys.public_key_hex));
  EXPECT_FALSE(VerifySignedFile(file, MakeSigningKeys().public_key_hex));
  EXPECT_FALSE(VerifySignedFile(dir / "missing", keys.public_key_hex));
  EXPECT_FALSE(VerifySignedFile(dir.path(), keys.public_key_hex));

  // Past the size limit the file is refused unread (a sparse file, so the
  // test writes nothing).
  std::filesystem::resize_file(file, kMaxSignedFileSize + 1);
  EXPECT_FALSE(VerifySignedFile(file, keys.public_key_hex));
}

}  // namespace
}  // namespace tovik::platform
