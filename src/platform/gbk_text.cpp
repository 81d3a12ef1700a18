#include "platform/gbk_text.h"

#include <iconv.h>

#include <cerrno>
#include <system_error>

namespace tovik::platform {

namespace {

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {
      throw std::system_error(errno, std::generic_category(), "iconv_open");
    }
  }
  ~Iconv() { iconv_close(cd_); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  Iconv converter("UTF-8", "GBK");
  std::string out;
  out.reserve(gbk.size() * 2);
  char* in = const_cast<char*>(gbk.data());
  std::size_t in_left = gbk.size();
  char buffer[256];
  while (in_left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t rc = iconv(converter.get(), &in, &in_left, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a lead byte cut off at the end: one byte is
    // replaced and the rest converted on.
    out += kReplacement;
    ++in;
    --in_left;
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace tovik::platform
