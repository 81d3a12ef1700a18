#include "wire/session_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovik::wire {
namespace {

// A login request as a client sends it, written out byte by byte.
const std::vector<std::uint8_t> kLoginRequestBytes = {
    0xD2, 0xF8, 0xBD, 0xAD,                                       // Magic
    0x00, 0x00, 0x00, 0x00,                                       // Stamp
    0x01,                                                         // Status
    0x01, 0x01, 0x00,                                             // WantF10, WantInit, WantMinute
    0x28, 0x1E, 0x14, 0x0A,                                       // Sequence: 10.20.30.40
    0x1F, 0x00, 0x2F, 0x1F,                                       // ReqType RT_LOGIN
    0x00, 0x00, 0x00, 0x00,                                       // DataType
    0x65, 0x00, 0x00, 0x00,                                       // DataLen: edition 101
    0x0A, 'g',  'u',  'e',  's', 't', '1', '2',  '3',  '4', '5',  // UserNo, cut to 10
    0x08, '0',  '1',  '2',  '3', '4', '5', '6',  '7',             // Password, cut to 8
    0x06, '2',  '.',  '7',  '8', '0', '7', 0x00, 0x00,            // TextArg
    0x05,                                                         // ReqState: OS code
    0x00, 0x03, 0x02,                                             // Raw, Kind, Amount
    0xFA, 0xFF,                                                   // ProgressMax
    0x34, 0x12,                                                   // ProgressPos
};

SessionHeader LoginRequest() {
  SessionHeader h;
  h.want_f10 = 1;
  h.want_init = 1;
  h.sequence = 0x0A141E28;
  h.req_type = RT_LOGIN;
  h.data_len = 101;
  h.user_no = "guest12345678";
  h.password = "0123456789";
  h.text_arg = VersionText(7);
  h.req_state = 5;
  h.kind = 3;
  h.amount = 2;
  h.progress_pos = 0x1234;
  return h;
}

TEST(SessionHeader, WritesEveryFieldAtItsOffset) {
  ASSERT_EQ(kLoginRequestBytes.size(), kSessionHeaderSize);
  const SessionHeaderBytes bytes = WriteSessionHeader(LoginRequest());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kLoginRequestBytes);
}

TEST(SessionHeader, ReadsWhatWasWrittenWithTextsCut) {
  const auto read = ReadSessionHeader(kLoginRequestBytes);
  ASSERT_TRUE(read.has_value());
  SessionHeader expected = LoginRequest();
  expected.user_no = "guest12345";
  expected.password = "01234567";
  EXPECT_EQ(*read, expected);
}

TEST(SessionHeader, ReaderKeepsAtMostTheFieldWidthAndIgnoresFillBytes) {
  std::vector<std::uint8_t> bytes = kLoginRequestBytes;
  bytes[28] = 0xFF;  // a length byte beyond the field: the field width wins
  bytes[48] = 0x02;  // TextArg of two characters; the rest is ignored
  const auto read = ReadSessionHeader(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->user_no, "guest12345");
  EXPECT_EQ(read->text_arg, "2.");
}

TEST(SessionHeader, ShortInputIsNoHeader) {
  std::vector<std::uint8_t> bytes = kLoginRequestBytes;
  bytes.pop_back();
  EXPECT_FALSE(ReadSessionHeader(bytes).has_value());
  EXPECT_FALSE(ReadSessionHeader({}).has_value());
}

TEST(SessionHeader, ReplyValidity) {
  struct Case {
    std::uint32_t magic;
    std::int8_t status;
    bool valid;
  } cases[] = {
      {kSessionMagic, 1, true},
      {kSessionMagic, -9, true},
      {kSessionMagic, 0, false},
      {0xADBDF8D3u, 1, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SessionHeader reply;
    reply.magic = c.magic;
    reply.status = c.status;
    EXPECT_EQ(IsValidReply(reply), c.valid) << std::hex << c.magic << " " << int{c.status};
  }
}

TEST(SessionHeader, RequestCodeByRequestNumber) {
  EXPECT_EQ(GetReqType(1), RT_LOGIN);
  EXPECT_EQ(GetReqType(2), RT_QUOTES);
  EXPECT_EQ(GetReqType(0), RT_QUOTES);
  EXPECT_EQ(GetReqType(0xFFFFFFFFu), RT_QUOTES);
}

TEST(SessionHeader, DisplayNames) {
  struct Case {
    std::uint32_t code;
    std::string_view name;
  } cases[] = {
      {0x1F2F001F, "用户登陆"}, {0x1F2F002F, "代码表"},   {0x1F2F003F, "行情数据"},
      {0x1F2F004F, "文件类"},   {0x1F2F005F, "新闻"},     {0x1F2F006F, "分时数据"},
      {0x1F2F007F, "日线数据"}, {0x1F2F008F, "F10资料"},  {0x1F2F009F, "信息地雷"},
      {0x1F2F010F, "除权数据"}, {0x1F2F013F, "分笔数据"}, {0x20061015, "5分钟数据"},
      {0x20051110, ""},         {0x3F001234, ""},         {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDatModeS(c.code), c.name) << std::hex << c.code;
}

TEST(SessionHeader, ReplyDelay) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 1}, {8000, 8000}, {8001, 50}, {0x80000000u, 50}, {0xFFFFFFFFu, 50}};
  for (const auto& [stamp, delay] : cases) EXPECT_EQ(ReplyDelayMs(stamp), delay) << stamp;
}

TEST(SessionHeader, VersionText) {
  EXPECT_EQ(VersionNumberText(), "2.78");
  EXPECT_EQ(VersionText(0), "2.7800");
  EXPECT_EQ(VersionText(7), "2.7807");
  EXPECT_EQ(VersionText(56), "2.7856");
}

}  // namespace
}  // namespace tovik::wire
