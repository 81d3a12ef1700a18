// An Http that makes its real client when its first transfer starts. The
// program makes its two clients when it starts, and most runs never
// download: the curl client (with libcurl, loaded on its first call, and
// what libcurl brings) then never comes into memory.
//
// A client that cannot be made (libcurl cannot be loaded) fails the transfer
// as a transfer fails: work_ends, then a done with kFailed and the reason
// (kAborted after a Disconnect), both posted to the loop. The next transfer
// tries again. Every method is for the UI thread of the loop.
#pragma once

#include <functional>
#include <memory>

#include "downloads/http.h"
#include "platform/ui_loop.h"

namespace tovik::downloads {

class HttpOnFirstUse final : public Http {
 public:
  using MakeClient = std::function<std::unique_ptr<Http>()>;
  HttpOnFirstUse(platform::UiLoop& loop, MakeClient make);
  ~HttpOnFirstUse() override;
  HttpOnFirstUse(const HttpOnFirstUse&) = delete;
  HttpOnFirstUse& operator=(const HttpOnFirstUse&) = delete;

  void Get(std::string url, HttpProgress progress, std::function<void(HttpResult)> done) override;
  void GetToFile(std::string url, platform::PeerFileArea area, std::filesystem::path path,
                 HttpProgress progress, std::function<void(HttpResult)> done) override;
  void Disconnect() override;
  bool Busy() const override;

 private:
  struct FailedStart;

  // The client, made now if it is not yet; nothing (and the transfer's
  // failure posted) when it cannot be made.
  Http* Client(HttpProgress& progress, std::function<void(HttpResult)>& done);

  platform::UiLoop& loop_;
  MakeClient make_;
  std::unique_ptr<Http> client_;
  // A transfer whose client could not be made, until its done has run.
  std::shared_ptr<FailedStart> failed_;
};

}  // namespace tovik::downloads
