// Native file dialogs: open a file, save a file, pick a folder. Linux runs zenity (an argv vector,
// never a shell); Windows shows the common item dialogs. Calls block until the operator answers,
// so they run on a background task, never on the UI thread. The window holds a Dialogs by
// shared_ptr, so tests put a fake in its place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ql::dialogs {

// One entry of a dialog's type list: "IPA" with {"*.ipa"}.
struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

struct OpenFileRequest {
  std::string title;
  std::vector<Filter> filters;
  std::string startDir;  // empty: the dialog's own choice
};

struct SaveFileRequest {
  std::string title;
  std::string fileName;  // proposed name, e.g. "udids.txt"
  std::vector<Filter> filters;
  std::string startDir;
};

struct FolderRequest {
  std::string title;
  std::string startDir;
};

// The chosen path; nullopt when the operator cancelled (or chose nothing); an error when the
// dialog could not be shown or failed, with what the dialog program said on its error output.
// A failure is not a cancel: callers tell the operator.
using Choice = Result<std::optional<std::string>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Choice OpenFile(const Context& ctx, const OpenFileRequest& request) = 0;
  virtual Choice SaveFile(const Context& ctx, const SaveFileRequest& request) = 0;
  virtual Choice PickFolder(const Context& ctx, const FolderRequest& request) = 0;
};

// The platform's dialogs. Ending ctx closes an open dialog; the call then fails with its error.
std::shared_ptr<Dialogs> NewNativeDialogs();

#ifdef _WIN32
// A native error message box with an OK button, owned by no window; blocks until it is dismissed.
// For what must reach the operator when the program cannot show its own window.
void ShowErrorBox(const std::string& title, const std::string& message);
#endif

#ifndef _WIN32
// zenity at a given path (tests run a stand-in).
std::shared_ptr<Dialogs> NewZenityDialogs(std::string zenityPath);
// The zenity found on PATH, else "/usr/bin/zenity".
std::string FindZenity();

namespace detail {
// zenity's arguments (after the program) for each dialog.
std::vector<std::string> ZenityOpenArgs(const OpenFileRequest& request);
std::vector<std::string> ZenitySaveArgs(const SaveFileRequest& request);
std::vector<std::string> ZenityFolderArgs(const FolderRequest& request);
}  // namespace detail
#endif

}  // namespace ql::dialogs
