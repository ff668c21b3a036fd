// A writer that keeps what it was given, for the listener's two log writers in the tests.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "platform/base/io.h"

namespace ios::testmanagerd {

class StringWriter : public ql::io::Writer {
 public:
  ql::Status WriteAll(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace ios::testmanagerd
