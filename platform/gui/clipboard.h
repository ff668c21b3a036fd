// The clipboard of a window: the system clipboard under a real window, memory under the headless one.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace ql::gui {

// Safe to use from any thread (a real clipboard hands its work to the UI thread).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string Content() = 0;
  virtual void SetContent(std::string_view text) = 0;
};

class MemoryClipboard : public Clipboard {
 public:
  std::string Content() override;
  void SetContent(std::string_view text) override;

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace ql::gui
