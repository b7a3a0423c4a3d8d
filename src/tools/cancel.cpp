#include "tools/cancel.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace morvantile::tools {

struct CancelToken::Registration::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  const ErrorKind* reason = nullptr;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

void CancelToken::cancel(const ErrorKind& reason) const {
  std::vector<std::pair<uint64_t, std::function<void()>>> toRun;
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason != nullptr) return;
    state_->reason = &reason;
    toRun.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, callback] : toRun) callback();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->reason != nullptr;
}

Status CancelToken::check() const {
  std::lock_guard lock(state_->mu);
  if (state_->reason == nullptr) return {};
  return fail(*state_->reason);
}

bool CancelToken::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->reason != nullptr; });
}

void CancelToken::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reason != nullptr; });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->reason == nullptr) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  callback();
  return Registration();
}

CancelToken::Registration::~Registration() {
  release();
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::release() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    std::erase_if(state->callbacks, [&](const auto& entry) { return entry.first == id_; });
  }
  id_ = 0;
  state_.reset();
}

}  // namespace morvantile::tools
