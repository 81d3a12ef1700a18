#include "wire/session_header.h"

#include <cstdio>

namespace tovik::wire {

namespace off = header_offset;

SessionHeaderBytes WriteSessionHeader(const SessionHeader& h) {
  SessionHeaderBytes out{};
  MutableBytes b(out);
  PutU32(b, off::kMagic, h.magic);
  PutU32(b, off::kStamp, h.stamp);
  PutI8(b, off::kStatus, h.status);
  PutU8(b, off::kWantF10, h.want_f10);
  PutU8(b, off::kWantInit, h.want_init);
  PutU8(b, off::kWantMinute, h.want_minute);
  PutU32(b, off::kSequence, h.sequence);
  PutU32(b, off::kReqType, h.req_type);
  PutU32(b, off::kDataType, h.data_type);
  PutU32(b, off::kDataLen, h.data_len);
  PutShortString(b, off::kUserNo, kUserNoChars, h.user_no);
  PutShortString(b, off::kPassword, kPasswordChars, h.password);
  PutShortString(b, off::kTextArg, kTextArgChars, h.text_arg);
  PutU8(b, off::kReqState, h.req_state);
  PutU8(b, off::kRaw, h.raw);
  PutU8(b, off::kKind, h.kind);
  PutU8(b, off::kAmount, h.amount);
  PutU16(b, off::kProgressMax, h.progress_max);
  PutU16(b, off::kProgressPos, h.progress_pos);
  return out;
}

std::optional<SessionHeader> ReadSessionHeader(Bytes b) {
  if (b.size() < kSessionHeaderSize) return std::nullopt;
  SessionHeader h;
  h.magic = GetU32(b, off::kMagic);
  h.stamp = GetU32(b, off::kStamp);
  h.status = GetI8(b, off::kStatus);
  h.want_f10 = GetU8(b, off::kWantF10);
  h.want_init = GetU8(b, off::kWantInit);
  h.want_minute = GetU8(b, off::kWantMinute);
  h.sequence = GetU32(b, off::kSequence);
  h.req_type = GetU32(b, off::kReqType);
  h.data_type = GetU32(b, off::kDataType);
  h.data_len = GetU32(b, off::kDataLen);
  h.user_no = GetShortString(b, off::kUserNo, kUserNoChars);
  h.password = GetShortString(b, off::kPassword, kPasswordChars);
  h.text_arg = GetShortString(b, off::kTextArg, kTextArgChars);
  h.req_state = GetU8(b, off::kReqState);
  h.raw = GetU8(b, off::kRaw);
  h.kind = GetU8(b, off::kKind);
  h.amount = GetU8(b, off::kAmount);
  h.progress_max = GetU16(b, off::kProgressMax);
  h.progress_pos = GetU16(b, off::kProgressPos);
  return h;
}

bool IsValidReply(const SessionHeader& reply) {
  return reply.magic == kSessionMagic && reply.status != 0;
}

std::uint32_t GetReqType(std::uint32_t request_number) {
  return request_number == 1 ? RT_LOGIN : RT_QUOTES;
}

std::string_view GetDatModeS(std::uint32_t code) {
  switch (code) {
    case RT_LOGIN: return "用户登陆";
    case RT_CODETABLE: return "代码表";
    case RT_QUOTES: return "行情数据";
    case RT_FILE: return "文件类";
    case RT_NEWS: return "新闻";
    case RT_MINUTE: return "分时数据";
    case RT_DAILY: return "日线数据";
    case RT_F10: return "F10资料";
    case RT_INFOMINE: return "信息地雷";
    case RT_EXRIGHTS: return "除权数据";
    case RT_TICKS: return "分笔数据";
    case RT_FIVEMIN: return "5分钟数据";
    default: return {};
  }
}

std::uint32_t ReplyDelayMs(std::uint32_t stamp) { return stamp > 8000 ? 50 : stamp; }

std::string VersionNumberText() {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", kInterfaceVersion / 100, kInterfaceVersion % 100);
  return text;
}

std::string VersionText(int news_minute) {
  const int two_digits = ((news_minute % 100) + 100) % 100;
  char minute[3] = {static_cast<char>('0' + two_digits / 10),
                    static_cast<char>('0' + two_digits % 10), 0};
  return VersionNumberText() + minute;
}

}  // namespace tovik::wire
