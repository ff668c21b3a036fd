#include <condition_variable>
#include <mutex>

#include "platform/gui/driver.h"

namespace ql::gui {
namespace {

class HeadlessDriver : public Driver {
 public:
  void ShowWindow(Window&) override {}
  void DestroyWindow(Window&) override {}
  void Paint(Window&) override {}  // frames are painted on demand (headless::Render)
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  void Wait(std::optional<std::chrono::nanoseconds> timeout) override {
    std::unique_lock lock(mu_);
    if (timeout) {
      cv_.wait_for(lock, *timeout, [this] { return woken_; });
    } else {
      cv_.wait(lock, [this] { return woken_; });
    }
    woken_ = false;
  }
  std::shared_ptr<Clipboard> NewClipboard() override { return std::make_shared<MemoryClipboard>(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<Driver> NewHeadlessDriver() { return std::make_unique<HeadlessDriver>(); }

}  // namespace ql::gui
