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

void WriteFile(const std::filesystem::path& file, const ByteVector& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

const ByteVector kMagic = {'T', 'V', 'K', 'S', 'I', 'G', '0', '2'};
constexpr SignedPurpose kUpdate = SignedPurpose::kProgramUpdate;

// Test 1 of RFC 8032 (Ed25519): its key pair, so that the signature is
// checked with numbers that do not come from this code.
const std::string kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kRfcPublicKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The trailer pinned to literal bytes: "abc" signed as the update 2.79.
// The statement's hash is the published SHA-256 of "abc".
TEST(CodeSignature, TheTrailerHoldsTheStatementItsSignatureAndTheMagic) {
  const ByteVector content = {'a', 'b', 'c'};
  const ByteVector statement =
      Concat({{0x01, 0x00, 0x00, 0x00},  // purpose: a program update
              {0x17, 0x01, 0x00, 0x00},  // version 279
              FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")});
  ASSERT_EQ(statement.size(), kStatementSize);
  const ByteVector secret = FromHex(kRfcSeed + kRfcPublicKey);  // libsodium's form: seed | public
  const ByteVector file =
      SignBytes(content, std::span<const std::uint8_t, 64>(secret.data(), 64), kUpdate, 279);
  ASSERT_EQ(file.size(), content.size() + kSignatureTrailerSize);
  EXPECT_EQ(ByteVector(file.begin(), file.begin() + 3), content);
  EXPECT_EQ(ByteVector(file.begin() + 3, file.begin() + 43), statement);
  EXPECT_EQ(ByteVector(file.end() - 8, file.end()), kMagic);
  const auto verified = VerifySignedBytes(file, kRfcPublicKey, kUpdate);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->version, 279u);
}

TEST(CodeSignature, OnlyAnIntactFileForItsPurposeUnderTheRightKeyVerifies) {
  const SigningKeys keys = MakeSigningKeys();
  const SigningKeys other = MakeSigningKeys();
  const ByteVector content = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0xff, 'x'};
  const ByteVector good = SignBytes(content, keys.secret_key, kUpdate, 300);
  ASSERT_EQ(good.size(), content.size() + 112);

  auto flipped = [&](std::size_t at) {
    ByteVector bytes = good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  std::string upper_key = keys.public_key_hex;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string non_hex_key = keys.public_key_hex;
  non_hex_key[10] = 'g';
  const std::size_t statement_at = content.size();

  struct Case {
    const char* name;
    ByteVector bytes;
    std::string key;
    SignedPurpose purpose;
    bool verifies;
  };
  const Case cases[] = {
      {"good", good, keys.public_key_hex, kUpdate, true},
      {"key in upper case", good, upper_key, kUpdate, true},
      {"empty content", SignBytes({}, keys.secret_key, kUpdate, 1), keys.public_key_hex, kUpdate,
       true},
      {"asked for another purpose", good, keys.public_key_hex, SignedPurpose::kPushedProgram,
       false},
      {"content byte flipped", flipped(3), keys.public_key_hex, kUpdate, false},
      {"last content byte flipped", flipped(content.size() - 1), keys.public_key_hex, kUpdate,
       false},
      {"purpose flipped", flipped(statement_at), keys.public_key_hex, kUpdate, false},
      {"version flipped", flipped(statement_at + 4), keys.public_key_hex, kUpdate, false},
      {"hash flipped", flipped(statement_at + 20), keys.public_key_hex, kUpdate, false},
      {"signature byte flipped", flipped(statement_at + 60), keys.public_key_hex, kUpdate, false},
      {"wrong magic", flipped(good.size() - 1), keys.public_key_hex, kUpdate, false},
      {"magic missing", ByteVector(good.begin(), good.end() - 8), keys.public_key_hex, kUpdate,
       false},
      {"one byte short of a trailer", ByteVector(good.end() - 111, good.end()), keys.public_key_hex,
       kUpdate, false},
      {"content cut", ByteVector(good.begin() + 1, good.end()), keys.public_key_hex, kUpdate,
       false},
      {"empty file", {}, keys.public_key_hex, kUpdate, false},
      {"wrong key", good, other.public_key_hex, kUpdate, false},
      {"key one digit short", good, keys.public_key_hex.substr(1), kUpdate, false},
      {"key one digit long", good, keys.public_key_hex + "0", kUpdate, false},
      {"key with a non-hex digit", good, non_hex_key, kUpdate, false},
      {"key with a blank", good, " " + keys.public_key_hex.substr(1), kUpdate, false},
      {"empty key", good, "", kUpdate, false},
  };
  // The file check, which reads a chunk at a time, gives the same answers.
  tovik::testing::TempDir dir;
  const std::filesystem::path file = dir / "setup";
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySignedBytes(c.bytes, c.key, c.purpose).has_value(), c.verifies) << c.name;
    WriteFile(file, c.bytes);
    EXPECT_EQ(VerifySignedFile(file, c.key, c.purpose).has_value(), c.verifies) << c.name;
  }
  // The same content signed for another version verifies with that version.
  EXPECT_EQ(VerifySignedBytes(SignBytes(content, keys.secret_key, kUpdate, 301),
                              keys.public_key_hex, kUpdate)
                ->version,
            301u);
}

// A file of several chunks is hashed whole: a byte changed in any chunk,
// the last one's tail included, is found.
TEST(CodeSignature, AFileOfManyChunksIsCheckedWholeAndRefusedWhenUnreadableOrHuge) {
  tovik::testing::TempDir dir;
  const SigningKeys keys = MakeSigningKeys();
  ByteVector content(3 * kSignedFileChunk + 17);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  const ByteVector good = SignBytes(content, keys.secret_key, kUpdate, 300);
  const std::filesystem::path file = dir / "setup";
  WriteFile(file, good);

  const auto verified = VerifySignedFile(file, keys.public_key_hex, kUpdate);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->version, 300u);
  EXPECT_FALSE(VerifySignedFile(file, MakeSigningKeys().public_key_hex, kUpdate));
  for (const std::size_t at : {std::size_t{0}, kSignedFileChunk - 1, kSignedFileChunk,
                               2 * kSignedFileChunk + 5, content.size() - 1}) {
    ByteVector changed = good;
    changed[at] ^= 0x80;
    WriteFile(file, changed);
    EXPECT_FALSE(VerifySignedFile(file, keys.public_key_hex, kUpdate)) << at;
  }
  EXPECT_FALSE(VerifySignedFile(dir / "missing", keys.public_key_hex, kUpdate));
  EXPECT_FALSE(VerifySignedFile(dir.path(), keys.public_key_hex, kUpdate));

  // The size limit is the caller's to lower: a file one byte above it is
  // refused, one at it passes.
  WriteFile(file, good);
  EXPECT_TRUE(VerifySignedFile(file, keys.public_key_hex, kUpdate, good.size()));
  EXPECT_FALSE(VerifySignedFile(file, keys.public_key_hex, kUpdate, good.size() - 1));

  // Past the size limit the file is refused unread (a sparse file, so the
  // test writes nothing).
  std::filesystem::resize_file(file, kMaxSignedFileSize + 1);
  EXPECT_FALSE(VerifySignedFile(file, keys.public_key_hex, kUpdate));
}

}  // namespace
}  // namespace tovik::platform
