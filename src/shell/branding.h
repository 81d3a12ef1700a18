// The product's title and contact texts. The built-in values are build
// settings; a branding file may replace them at start-up.
#pragma once

#include <string>

namespace tovik::shell {

struct Branding {
  std::string title = "【Tovik网络行情】会员专用版";
  std::string site_name = "Tovik网络";
  std::string email = TOVIK_VENDOR_EMAIL;
  std::string phone = TOVIK_VENDOR_PHONE;
  std::string qq = TOVIK_VENDOR_QQ;
};

}  // namespace tovik::shell
