// The HTTP client on libcurl. A transfer runs on a helper thread of its own
// through the client's one curl handle, so cookies are kept for the
// client's life; the helper waits in curl's poll, which a stop wakes at
// once, whatever the transfer is waiting for (a connect, a stalled server).
//
// Events, each posted to the UI loop and run there in this order:
// work_begins once, when the final response's headers are in (with its
// Content-Length, 0 when none; never when no response came); work with the
// bytes so far, coalesced so that at most one is queued, at most one is
// posted every 20 ms of the loop's clock and each is above the one before,
// the last, as the transfer ends, with every byte received; work_ends
// always; done last. After Disconnect() no work_begins or work runs any
// more; work_ends and a done with kAborted still come, so the caller's
// labels are reset. A file download is synced on the helper thread and
// renamed into place on the UI thread just before its done, so that a stop
// that comes before done has run still leaves the old file, and the UI
// thread never waits for the disk.
//
// Every method is for the UI thread of the loop.
#pragma once

#include <memory>
#include <thread>

#include "downloads/http.h"
#include "platform/ui_loop.h"

namespace tovik::downloads {

class CurlHttp final : public Http {
 public:
  explicit CurlHttp(platform::UiLoop& loop, HttpLimits limits = {});
  // Stops a running transfer and joins its thread; no event of it runs after.
  ~CurlHttp() override;
  CurlHttp(const CurlHttp&) = delete;
  CurlHttp& operator=(const CurlHttp&) = delete;

  // std::logic_error while Busy().
  void Get(std::string url, HttpProgress progress, std::function<void(HttpResult)> done) override;
  void GetToFile(std::string url, platform::PeerFileArea area, std::filesystem::path path,
                 HttpProgress progress, std::function<void(HttpResult)> done) override;
  void Disconnect() override;
  // From a Get until its done begins to run.
  bool Busy() const override;

 private:
  struct Handles;
  struct Transfer;

  void Start(std::shared_ptr<Transfer> transfer);
  void Run(const std::shared_ptr<Transfer>& transfer);  // the helper thread
  void PostEnd(const std::shared_ptr<Transfer>& transfer, HttpResult result);
  void Finish(Transfer& transfer, HttpResult result);  // the UI thread

  platform::UiLoop& loop_;
  const HttpLimits limits_;
  std::unique_ptr<Handles> handles_;
  std::shared_ptr<Transfer> current_;  // from Get until its done runs
  std::thread thread_;
};

}  // namespace tovik::downloads
