// libcurl's functions as the program links them (libcurl_on_first_use.cpp):
// libcurl comes into the process at the first call, and each kind of
// option value and of information passes through unchanged.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

bool LibcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

size_t IgnoreBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

TEST(LibcurlOnFirstUse, LoadsAtTheFirstCallAndPassesEveryKindOfValueOn) {
  // Nothing else in this program calls libcurl.
  EXPECT_FALSE(LibcurlMapped());
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(LibcurlMapped());

  int mark = 0;
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &mark), CURLE_OK);   // a pointer
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);     // a long
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &IgnoreBody),  // a function
            CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40),  // an off_t
            CURLE_OK);
  // A value libcurl refuses says so: the value arrived as it was given.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "no-such-protocol"),
            CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}),
            CURLE_BAD_FUNCTION_ARGUMENT);

  char* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(static_cast<void*>(back), static_cast<void*>(&mark));
  long status = -1;
  EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");

  curl_slist* list = curl_slist_append(nullptr, "Accept: */*");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Accept: */*");
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
}

}  // namespace
