#include "downloads/http_on_first_use.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/log.h"

namespace tovik::downloads {

struct HttpOnFirstUse::FailedStart {
  HttpProgress progress;
  std::function<void(HttpResult)> done;
  std::string error;
  bool aborted = false;  // a Disconnect came first
  bool dropped = false;  // the client went first: nothing runs
};

HttpOnFirstUse::HttpOnFirstUse(platform::UiLoop& loop, MakeClient make)
    : loop_(loop), make_(std::move(make)) {}

HttpOnFirstUse::~HttpOnFirstUse() {
  if (failed_) failed_->dropped = true;
}

void HttpOnFirstUse::Get(std::string url, HttpProgress progress,
                         std::function<void(HttpResult)> done) {
  if (Http* client = Client(progress, done)) {
    client->Get(std::move(url), std::move(progress), std::move(done));
  }
}

void HttpOnFirstUse::GetToFile(std::string url, platform::PeerFileArea area,
                               std::filesystem::path path, HttpProgress progress,
                               std::function<void(HttpResult)> done) {
  if (Http* client = Client(progress, done)) {
    client->GetToFile(std::move(url), std::move(area), std::move(path), std::move(progress),
                      std::move(done));
  }
}

void HttpOnFirstUse::Disconnect() {
  if (client_) client_->Disconnect();
  if (failed_) failed_->aborted = true;
}

bool HttpOnFirstUse::Busy() const { return client_ ? client_->Busy() : failed_ != nullptr; }

Http* HttpOnFirstUse::Client(HttpProgress& progress, std::function<void(HttpResult)>& done) {
  if (Busy()) throw std::logic_error("HTTP transfer started while one runs");
  if (client_) return client_.get();
  std::string error;
  try {
    client_ = make_();
    return client_.get();
  } catch (const std::exception& e) {
    error = e.what();
  }
  platform::LogFault("http", "no HTTP client: " + error);
  failed_ = std::make_shared<FailedStart>(
      FailedStart{std::move(progress), std::move(done), std::move(error)});
  loop_.Post([this, failed = failed_] {
    if (failed->dropped) return;
    failed_.reset();
    if (failed->progress.work_ends) failed->progress.work_ends();
    HttpResult result;
    result.outcome = failed->aborted ? HttpOutcome::kAborted : HttpOutcome::kFailed;
    result.error = failed->error;
    failed->done(std::move(result));
  });
  return nullptr;
}

}  // namespace tovik::downloads
