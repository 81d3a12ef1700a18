#include "session/session_state.h"

namespace tovik::session {

void SharedState::RequestOneStock(OneStockRequest request) {
  platform::MutexLock lock(mutex_);
  one_stock_ = std::move(request);
  if (one_stock_.code.size() > 8) one_stock_.code.resize(8);
  one_stock_kind_ = one_stock_.kind;
}

std::optional<OneStockRequest> SharedState::TakeOneStock() {
  platform::MutexLock lock(mutex_);
  if (one_stock_.code.empty()) return std::nullopt;
  OneStockRequest taken = std::move(one_stock_);
  one_stock_ = {};
  return taken;
}

bool SharedState::OneStockPending() const {
  platform::MutexLock lock(mutex_);
  return !one_stock_.code.empty();
}

void SharedState::SetOneStockKind(std::uint8_t kind) {
  platform::MutexLock lock(mutex_);
  one_stock_kind_ = kind;
}

std::uint8_t SharedState::OneStockKind() const {
  platform::MutexLock lock(mutex_);
  return one_stock_kind_;
}

void SharedState::AskForPause(std::uint32_t ms) {
  const std::uint64_t number = (pause_request_.load() >> 32) + 1;
  pause_request_ = (number << 32) | ms;
}

PauseRequest SharedState::LastPauseRequest() const {
  const std::uint64_t packed = pause_request_;
  return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

std::string SharedState::CurrentPackageName() const {
  platform::MutexLock lock(mutex_);
  return current_package_name_;
}

void SharedState::SetCurrentPackageName(std::string name) {
  platform::MutexLock lock(mutex_);
  current_package_name_ = std::move(name);
}

void SharedState::SetSessionCounter(PackageSessionCount count) {
  platform::MutexLock lock(mutex_);
  session_counter_ = std::move(count);
}

std::optional<PackageSessionCount> SharedState::SessionCounter() const {
  platform::MutexLock lock(mutex_);
  return session_counter_;
}

std::string SharedState::YmPackageFolder() const {
  platform::MutexLock lock(mutex_);
  return ym_package_folder_;
}

void SharedState::SetYmPackageFolder(std::string folder) {
  platform::MutexLock lock(mutex_);
  ym_package_folder_ = std::move(folder);
}

}  // namespace tovik::session
