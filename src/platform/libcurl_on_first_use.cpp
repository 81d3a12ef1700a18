// libcurl, loaded when it is first called. The program calls libcurl's
// functions as usual (the downloads' HTTP client, the quote connection's
// SOCKS 4 proxies), but the functions it links are these: the first call
// loads libcurl (its GnuTLS build) and each passes its call on. A run that neither
// downloads nor connects through a SOCKS 4 proxy never maps libcurl, nor the
// TLS, LDAP, Kerberos, SSH and IDN libraries it brings with it, some of
// which set themselves up as they load (6 MB resident at start, 8 MB once
// curl_global_init has run).
//
// Where libcurl cannot be loaded, curl_global_init fails and no handle can be
// made (curl_easy_init and curl_multi_init give none), which the callers
// already take as libcurl failing; the log says why, once.
//
// Only the functions the program calls are here: a new one fails to link
// until it is added.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "platform/log.h"

namespace {

// The GnuTLS build of libcurl, whose ABI has kept this name since 7.16: the
// program speaks plain HTTP only, and GnuTLS comes with libcurl's LDAP
// support anyway, where the OpenSSL build would set up OpenSSL besides it
// (0.6 MB more resident once a download ran).
constexpr const char* kLibcurl = "libcurl-gnutls.so.4";

struct Libcurl {
  bool loaded = false;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) {
    tovik::platform::LogFault("curl", std::string(kLibcurl) + " has no " + name);
  }
  return function != nullptr;
}

Libcurl Load() {
  Libcurl curl;
  void* library = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    tovik::platform::LogFault("curl", std::string(kLibcurl) + " cannot be loaded: " +
                                          (why != nullptr ? why : "no reason given"));
    return curl;
  }
  // Never unloaded: libcurl keeps its global state for the process's life.
  curl.loaded = Bind(library, "curl_global_init", curl.global_init) &&
                Bind(library, "curl_easy_init", curl.easy_init) &&
                Bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                Bind(library, "curl_easy_setopt", curl.easy_setopt) &&
                Bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                Bind(library, "curl_easy_perform", curl.easy_perform) &&
                Bind(library, "curl_easy_strerror", curl.easy_strerror) &&
                Bind(library, "curl_multi_init", curl.multi_init) &&
                Bind(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                Bind(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                Bind(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                Bind(library, "curl_multi_perform", curl.multi_perform) &&
                Bind(library, "curl_multi_poll", curl.multi_poll) &&
                Bind(library, "curl_multi_wakeup", curl.multi_wakeup) &&
                Bind(library, "curl_multi_info_read", curl.multi_info_read) &&
                Bind(library, "curl_slist_append", curl.slist_append) &&
                Bind(library, "curl_slist_free_all", curl.slist_free_all);
  return curl;
}

const Libcurl& Curl() {
  static const Libcurl curl = Load();
  return curl;
}

}  // namespace

// curl_easy_setopt and curl_easy_getinfo take their variable arguments after
// an enum, as libcurl declares them: va_start names an object that
// undergoes promotion (to int, the enum's own representation), which libcurl
// itself does and every ABI the program runs on passes as it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Libcurl& curl = Curl();
  return curl.loaded ? curl.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Libcurl& curl = Curl();
  return curl.loaded ? curl.easy_init() : nullptr;
}

// Handles exist only once libcurl is loaded: the calls on a handle below
// pass on without a check.
void curl_easy_cleanup(CURL* handle) { Curl().easy_cleanup(handle); }

// The name is in parentheses, here and in curl_easy_getinfo: curl.h has a
// macro of each name (which holds every call to three arguments), not to be
// expanded in the definition. An option's number says the type of its value
// (curl.h's CURLOPTTYPE_ ranges); the value is taken as that type and passed
// on as it.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const Libcurl& curl = Curl();
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl.easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl.easy_setopt(handle, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl.easy_setopt(handle, option, va_arg(arguments, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl.easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = curl.easy_setopt(handle, option, va_arg(arguments, curl_blob*));
  }
  va_end(arguments);
  return result;
}

// Every kind of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  va_list arguments;
  va_start(arguments, info);
  void* to = va_arg(arguments, void*);
  va_end(arguments);
  return Curl().easy_getinfo(handle, info, to);
}

CURLcode curl_easy_perform(CURL* handle) { return Curl().easy_perform(handle); }

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl& curl = Curl();
  return curl.loaded ? curl.easy_strerror(code) : "libcurl is not loaded";
}

CURLM* curl_multi_init(void) {
  const Libcurl& curl = Curl();
  return curl.loaded ? curl.multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) { return Curl().multi_cleanup(multi); }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl().multi_add_handle(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl().multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().multi_perform(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return Curl().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return Curl().multi_wakeup(multi); }

CURLMsg* curl_multi_info_read(CURLM* multi, int* messages_left) {
  return Curl().multi_info_read(multi, messages_left);
}

// A list may be built before any handle: without libcurl there is none.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Libcurl& curl = Curl();
  return curl.loaded ? curl.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Libcurl& curl = Curl();
  if (curl.loaded) curl.slist_free_all(list);
}

}  // extern "C"
