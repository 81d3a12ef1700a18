// The product's title, contact texts, web addresses and extra server
// choices. The built-in values are build settings (every address a
// loopback one by default); a branding file may replace them all at
// start-up (shell/branding_file.h). Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tovik::shell {

// The maker's own brand: a title without it loses the version in the
// caption and the features that only the maker's edition offers.
inline constexpr std::string_view kMakerBrand = "Tovik";
// The partner's edition: it logs in with kPartnerEditionCode.
inline constexpr std::string_view kPartnerBrand = "Pelmar";
inline constexpr int kPartnerEditionCode = 101;

struct Branding {
  std::string title = "【Tovik网络行情】会员专用版";
  std::string site_name = "Tovik网络";
  std::string web_site = TOVIK_VENDOR_WEB_SITE;
  std::string email = TOVIK_VENDOR_EMAIL;
  std::string phone = TOVIK_VENDOR_PHONE;
  std::string qq = TOVIK_VENDOR_QQ;
  std::string membership_page = std::string(TOVIK_VENDOR_WEB_SERVER) + "/jrhy.php";
  std::string notice_page;            // read, not used further
  std::string notice_interval = "5";  // read, not used further
  std::string outsit1;                // extra server choices
  std::string outsit2;

  bool operator==(const Branding&) const = default;
};

}  // namespace tovik::shell
