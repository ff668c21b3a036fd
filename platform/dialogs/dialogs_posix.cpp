#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dialogs/dialogs.h"
#include "platform/process/process.h"

namespace ql::dialogs {
namespace {

// zenity's exit status when the operator closes the dialog without choosing.
constexpr int kZenityCancel = 1;
// A path is one line; more than this is no answer of a file chooser.
constexpr size_t kMaxAnswer = 64 * 1024;
// The end of zenity's error output that a failure carries ("Locale not supported by C library").
constexpr size_t kMaxErrorText = 2048;

// The error output as one text: blanks at both ends go; when it was cut, so is its first, partial line.
std::string ErrorText(std::string err) {
  if (err.size() > kMaxErrorText) {
    size_t nl = err.find('\n', err.size() - kMaxErrorText);
    err.erase(0, nl == std::string::npos ? err.size() - kMaxErrorText : nl + 1);
  }
  const char* blanks = " \t\r\n";
  const size_t first = err.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return err.substr(first, err.find_last_not_of(blanks) + 1 - first);
}

// zenity reads "NAME | PATTERN PATTERN": a bar in the name would start the patterns early.
std::string FilterArg(const Filter& f) {
  std::string name;
  for (char c : f.name) name += c == '|' ? '/' : c;
  std::string out = "--file-filter=" + name + " |";
  for (const auto& p : f.patterns) out += " " + p;
  return out;
}

// A folder as zenity's start: with a trailing '/' it opens the folder itself, not its parent.
std::string FolderArg(std::string dir) {
  if (!dir.ends_with('/')) dir += '/';
  return "--filename=" + dir;
}

class ZenityDialogs final : public Dialogs {
 public:
  explicit ZenityDialogs(std::string program) : program_(std::move(program)) {}

  Choice OpenFile(const Context& ctx, const OpenFileRequest& request) override {
    return Run(ctx, detail::ZenityOpenArgs(request));
  }
  Choice SaveFile(const Context& ctx, const SaveFileRequest& request) override {
    return Run(ctx, detail::ZenitySaveArgs(request));
  }
  Choice PickFolder(const Context& ctx, const FolderRequest& request) override {
    return Run(ctx, detail::ZenityFolderArgs(request));
  }

 private:
  Choice Run(const Context& ctx, std::vector<std::string> args) {
    std::vector<std::string> argv{program_};
    for (auto& a : args) argv.push_back(std::move(a));
    std::string out;
    process::Options options;
    options.output = &out;
    options.maxOutput = kMaxAnswer;
    // GTK writes its warnings to standard error, and zenity why it could not start; only
    // standard output holds the answer.
    std::string err;
    options.errorOutput = &err;
    options.maxErrorOutput = kMaxErrorText + 1;
    auto exit = TRY_PREFIXF(process::Run(ctx, argv, options), "file dialog: ");
    if (exit.code == kZenityCancel && exit.signal == 0) return std::optional<std::string>();
    if (auto st = exit.Err(); !st) {
      const std::string why = ErrorText(std::move(err));
      if (why.empty()) return Fail(Prefixf(st.error(), "file dialog: zenity: "));
      return Fail(Errorf("file dialog: zenity: {}: {}", st.error().Message(), why));
    }
    if (exit.truncated) return Fail(Error("file dialog: answer too long"));
    // One line: the path, then a line feed. A name may end in blanks, so only the break goes.
    if (out.ends_with('\n')) out.pop_back();
    if (out.ends_with('\r')) out.pop_back();
    if (out.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(out));
  }

  std::string program_;
};

}  // namespace

namespace detail {

std::vector<std::string> ZenityOpenArgs(const OpenFileRequest& request) {
  std::vector<std::string> args{"--file-selection", "--title=" + request.title};
  if (!request.startDir.empty()) args.push_back(FolderArg(request.startDir));
  for (const auto& f : request.filters) args.push_back(FilterArg(f));
  return args;
}

std::vector<std::string> ZenitySaveArgs(const SaveFileRequest& request) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite", "--title=" + request.title};
  std::string start = request.startDir;
  if (!start.empty() && !start.ends_with('/')) start += '/';
  if (!start.empty() || !request.fileName.empty()) args.push_back("--filename=" + start + request.fileName);
  for (const auto& f : request.filters) args.push_back(FilterArg(f));
  return args;
}

std::vector<std::string> ZenityFolderArgs(const FolderRequest& request) {
  std::vector<std::string> args{"--file-selection", "--directory", "--title=" + request.title};
  if (!request.startDir.empty()) args.push_back(FolderArg(request.startDir));
  return args;
}

}  // namespace detail

std::string FindZenity() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Only absolute folders: a relative PATH entry would run whatever the working folder holds.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/zenity";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/zenity";
}

std::shared_ptr<Dialogs> NewZenityDialogs(std::string zenityPath) {
  return std::make_shared<ZenityDialogs>(std::move(zenityPath));
}

std::shared_ptr<Dialogs> NewNativeDialogs() { return NewZenityDialogs(FindZenity()); }

}  // namespace ql::dialogs
