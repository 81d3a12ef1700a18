#include "tovik_sdk/frame_text.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <system_error>
#include <variant>

namespace tovik::sdk {
namespace {

// Text for a "key=value" line: the bytes that would break the line
// (controls, blanks, the backslash) are written as \xNN, and so are the
// bytes outside ASCII unless `utf8` says the text is decoded UTF-8 to keep.
std::string LineText(std::string_view text, bool utf8) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte > 0x20 && byte != 0x7F && c != '\\' && (utf8 || byte < 0x80);
    if (plain) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}
std::string Escaped(std::string_view text) { return LineText(text, false); }
std::string TextEscaped(std::string_view utf8) { return LineText(utf8, true); }

// A JSON string. Control characters become \u00NN, and so do the bytes
// outside ASCII unless `utf8` says the text is decoded UTF-8 to keep: the
// line stays valid UTF-8 whatever the peer sent.
std::string Json(std::string_view text, bool utf8) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte != 0x7F && (utf8 || byte < 0x80)) {
      out += c;
    } else {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    }
  }
  return out + "\"";
}
std::string JsonString(std::string_view text) { return Json(text, false); }
std::string JsonText(std::string_view utf8) { return Json(utf8, true); }

// One GBK-to-UTF-8 converter per thread: opening one costs far more than a
// name, and a converter keeps state, so threads must not share one.
class GbkDecoder {
 public:
  GbkDecoder() : cd_(iconv_open("UTF-8", "GBK")) {}
  ~GbkDecoder() {
    if (Usable()) iconv_close(cd_);
  }
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;

  std::string Decode(std::string_view gbk) {
    if (!Usable()) return AsciiOnly(gbk);
    std::string out;
    char* in = const_cast<char*>(gbk.data());  // iconv's signature; it does not write there
    std::size_t in_left = gbk.size();
    std::array<char, 128> buffer;
    while (in_left > 0) {
      char* to = buffer.data();
      std::size_t to_left = buffer.size();
      const std::size_t result = iconv(cd_, &in, &in_left, &to, &to_left);
      out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
      if (result != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
      // An invalid or cut-off character: one replacement for its first
      // byte, then carry on from the next.
      out += kReplacement;
      ++in;
      --in_left;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Without the C library's GBK tables only ASCII can be read.
  static std::string AsciiOnly(std::string_view gbk) {
    std::string out;
    for (const char c : gbk) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        out += kReplacement;
      }
    }
    return out;
  }

  iconv_t cd_;
};

// As printf's "%.*f" (to_chars is defined to write the same text), at a
// fraction of its cost: a block of quotes formats four prices a quote.
std::string Fixed(double value, int decimals) {
  if (!std::isfinite(value)) return "nan";
  char text[400];  // the longest double in fixed notation, with a few decimals
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (written.ec != std::errc()) return "nan";  // more decimals than any caller asks for
  return std::string(text, written.ptr);
}

std::string JsonNumber(double value, int decimals) {
  return std::isfinite(value) ? Fixed(value, decimals) : "null";
}

// Decimal places that show a price exactly under its divisor or level unit.
int DecimalsOf(int divisor) {
  if (divisor >= 10000) return 4;
  return divisor >= 1000 ? 3 : 2;
}

std::string StockText(std::uint16_t market, const std::string& code) {
  return wire::MarketText(market) + code;
}

std::string SequenceText(const DecodedFrame& frame) {
  return frame.sequence ? std::to_string(*frame.sequence) : "-";
}

// The numbers every object of the frame carries: the value of "seq", and
// the relay place's fields after it.
std::string SequenceJson(const DecodedFrame& frame, const std::optional<RelayPlace>& relay) {
  std::string numbers = frame.sequence ? std::to_string(*frame.sequence) : "null";
  if (relay) {
    char session[9];
    std::snprintf(session, sizeof session, "%08x", relay->session);
    numbers += ",\"relay\":" + std::to_string(relay->sequence) + ",\"session\":\"" + session + "\"";
  }
  return numbers;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- One line per record -------------------------------------------------------

std::string QuoteLine(const Quote& quote) {
  const int decimals = DecimalsOf(wire::QuoteDivisor(quote.record));
  return "  " + Escaped(StockText(quote.record.market, quote.record.code)) +
         " name=" + TextEscaped(GbkToUtf8(quote.record.name)) +
         " latest=" + Fixed(quote.prices.latest, decimals) +
         " prev_close=" + Fixed(quote.prices.prev_close, decimals) +
         " bid1=" + Fixed(quote.prices.bid[0], decimals) +
         " ask1=" + Fixed(quote.prices.ask[0], decimals);
}

std::string QuoteJson(const std::string& seq, const Quote& quote) {
  const int decimals = DecimalsOf(wire::QuoteDivisor(quote.record));
  // One buffer for the whole object: a quote block makes thousands of these.
  std::string json;
  json.reserve(192);
  json += "{\"seq\":";
  json += seq;
  json += ",\"kind\":\"quote\",\"stock\":";
  json += JsonString(StockText(quote.record.market, quote.record.code));
  json += ",\"name\":";
  json += JsonText(GbkToUtf8(quote.record.name));
  json += ",\"latest\":";
  json += JsonNumber(quote.prices.latest, decimals);
  json += ",\"prev_close\":";
  json += JsonNumber(quote.prices.prev_close, decimals);
  json += ",\"bid1\":";
  json += JsonNumber(quote.prices.bid[0], decimals);
  json += ",\"ask1\":";
  json += JsonNumber(quote.prices.ask[0], decimals);
  json += "}";
  return json;
}

std::string TimeText(std::int32_t hhmmss) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", static_cast<int>(hhmmss));
  return text;
}

std::string TickLine(const wire::TickHeader& header, const Tick& tick) {
  const int decimals = DecimalsOf(wire::TickLevelUnit(header));
  return "  " + Escaped(StockText(header.market, header.code)) +
         " time=" + TimeText(tick.record.time) + " latest=" + Fixed(tick.record.latest, decimals) +
         " bid1=" + Fixed(tick.prices.bid[0], decimals) +
         " ask1=" + Fixed(tick.prices.ask[0], decimals);
}

std::string TickJson(const std::string& seq, const wire::TickHeader& header, const Tick& tick) {
  const int decimals = DecimalsOf(wire::TickLevelUnit(header));
  return "{\"seq\":" + seq +
         ",\"kind\":\"tick\",\"stock\":" + JsonString(StockText(header.market, header.code)) +
         ",\"time\":" + std::to_string(tick.record.time) +
         ",\"latest\":" + JsonNumber(tick.record.latest, decimals) +
         ",\"bid1\":" + JsonNumber(tick.prices.bid[0], decimals) +
         ",\"ask1\":" + JsonNumber(tick.prices.ask[0], decimals) + "}";
}

std::string SectionLine(const StockSection& section) {
  const std::string stock =
      section.stock ? Escaped(StockText(section.stock->market, section.stock->code)) : "-";
  return "  " + stock + " records=" + std::to_string(section.record_count);
}

std::string SectionJson(const std::string& seq, const StockSection& section) {
  const std::string stock =
      section.stock ? JsonString(StockText(section.stock->market, section.stock->code)) : "null";
  return "{\"seq\":" + seq + ",\"kind\":\"stock_section\",\"stock\":" + stock +
         ",\"records\":" + std::to_string(section.record_count) + "}";
}

std::string FileLine(const FileDataContent& file) {
  return "  file name=" + TextEscaped(GbkToUtf8(file.header.file_name)) +
         " attribute=" + std::to_string(file.header.attribute) +
         " length=" + std::to_string(file.data.size());
}

std::string FileJson(const std::string& seq, const FileDataContent& file) {
  return "{\"seq\":" + seq +
         ",\"kind\":\"file\",\"file_type\":" + std::to_string(file.header.file_type) +
         ",\"attribute\":" + std::to_string(file.header.attribute) +
         ",\"name\":" + JsonText(GbkToUtf8(file.header.file_name)) +
         ",\"length\":" + std::to_string(file.data.size()) + "}";
}

// A five-minute bar: the system does not read its fields, so the record
// and the header's carried bytes go out as they came, in hex, for the
// client that knows their layout.
std::string BytesHex(std::span<const std::uint8_t> bytes) {
  return HexText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string FiveMinuteLine(const wire::FiveMinuteHeader& header,
                           const wire::FiveMinuteRecord& bar) {
  return "  bar header=" + BytesHex(header.carried) + " record=" + BytesHex(bar);
}

std::string FiveMinuteJson(const std::string& seq, const wire::FiveMinuteHeader& header,
                           const wire::FiveMinuteRecord& bar) {
  return "{\"seq\":" + seq + ",\"kind\":\"fivemin_bar\",\"header\":\"" + BytesHex(header.carried) +
         "\",\"record\":\"" + BytesHex(bar) + "\"}";
}

// What follows the record count on a frame line.
std::string FrameDetailText(const DecodedFrame& frame) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](const ReportContent&) { return std::string(); },
                        [](const FileDataContent& file) {
                          return " type=" + std::to_string(file.header.file_type);
                        },
                        [](const TickContent& ticks) {
                          return " stock=" +
                                 Escaped(StockText(ticks.header.market, ticks.header.code));
                        },
                        [](const FiveMinuteContent&) { return std::string(); },
                    },
                    frame.content);
}

std::string FrameDetailJson(const DecodedFrame& frame) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](const ReportContent&) { return std::string(); },
                        [](const FileDataContent& file) {
                          return ",\"file_type\":" + std::to_string(file.header.file_type);
                        },
                        [](const TickContent& ticks) {
                          return ",\"stock\":" +
                                 JsonString(StockText(ticks.header.market, ticks.header.code));
                        },
                        [](const FiveMinuteContent&) { return std::string(); },
                    },
                    frame.content);
}

}  // namespace

std::string DataTypeText(std::uint32_t data_type) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", data_type);
  return text;
}

std::string_view KindName(std::uint32_t data_type) {
  switch (data_type) {
    case wire::RCV_REPORT: return "REPORT";
    case wire::RCV_FILEDATA: return "FILEDATA";
    case wire::kTickBlock: return "TICK";
    case wire::kFiveMinuteBlock: return "FIVEMIN";
    default: return "UNKNOWN";
  }
}

std::string FrameLine(const DecodedFrame& frame) {
  std::string line = "seq=" + SequenceText(frame) + " code=" + DataTypeText(frame.data_type) + " " +
                     std::string(KindName(frame.data_type));
  if (frame.status == FrameStatus::kMalformed) {
    line += " malformed";
  } else if (frame.ok()) {
    line += FrameDetailText(frame) + " records=" + std::to_string(frame.RecordCount());
  }
  line += " bytes=" + std::to_string(frame.frame_bytes);
  // The error is our own text, so it needs no escaping and ends the line.
  if (frame.status == FrameStatus::kMalformed) line += " error=" + frame.error;
  return line;
}

std::vector<std::string> RecordLines(const DecodedFrame& frame) {
  std::vector<std::string> lines;
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](const ReportContent& report) {
                   for (const Quote& quote : report.quotes) lines.push_back(QuoteLine(quote));
                 },
                 [&](const FileDataContent& file) {
                   if (!HasStockSections(file.header.file_type)) {
                     lines.push_back(FileLine(file));
                     return;
                   }
                   for (const StockSection& section : file.sections) {
                     lines.push_back(SectionLine(section));
                   }
                 },
                 [&](const TickContent& ticks) {
                   for (const Tick& tick : ticks.ticks) {
                     lines.push_back(TickLine(ticks.header, tick));
                   }
                 },
                 [&](const FiveMinuteContent& bars) {
                   for (const auto& bar : bars.records) {
                     lines.push_back(FiveMinuteLine(bars.header, bar));
                   }
                 },
             },
             frame.content);
  return lines;
}

std::string FrameJson(const DecodedFrame& frame, std::optional<RelayPlace> relay) {
  std::string json = "{\"seq\":" + SequenceJson(frame, relay) + ",\"code\":\"" +
                     DataTypeText(frame.data_type) + "\",\"kind\":\"" +
                     LowerCase(KindName(frame.data_type)) + "\"";
  if (frame.status == FrameStatus::kMalformed) {
    json += ",\"malformed\":true,\"error\":" + JsonString(frame.error);
  } else if (frame.ok()) {
    json += FrameDetailJson(frame) + ",\"records\":" + std::to_string(frame.RecordCount());
  }
  return json + ",\"bytes\":" + std::to_string(frame.frame_bytes) + "}";
}

std::vector<std::string> RecordJson(const DecodedFrame& frame, std::optional<RelayPlace> relay) {
  const std::string seq = SequenceJson(frame, relay);
  std::vector<std::string> lines;
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](const ReportContent& report) {
                   for (const Quote& quote : report.quotes) lines.push_back(QuoteJson(seq, quote));
                 },
                 [&](const FileDataContent& file) {
                   if (!HasStockSections(file.header.file_type)) {
                     lines.push_back(FileJson(seq, file));
                     return;
                   }
                   for (const StockSection& section : file.sections) {
                     lines.push_back(SectionJson(seq, section));
                   }
                 },
                 [&](const TickContent& ticks) {
                   for (const Tick& tick : ticks.ticks) {
                     lines.push_back(TickJson(seq, ticks.header, tick));
                   }
                 },
                 [&](const FiveMinuteContent& bars) {
                   for (const auto& bar : bars.records) {
                     lines.push_back(FiveMinuteJson(seq, bars.header, bar));
                   }
                 },
             },
             frame.content);
  return lines;
}

std::string GbkToUtf8(std::string_view gbk) {
  thread_local GbkDecoder decoder;
  return decoder.Decode(gbk);
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::uint64_t FrameDigest(Bytes frame) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::uint8_t byte : frame) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string FrameDigestText(Bytes frame) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(FrameDigest(frame)));
  return text;
}

}  // namespace tovik::sdk
