#include <windows.h>
#include <shobjidl.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/dialogs/dialogs.h"

namespace ql::dialogs {
namespace {

// Owns one COM reference.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

Error HresultError(std::string_view what, HRESULT hr) {
  return Errorf("file dialog: {}: HRESULT 0x{:08x}", what, static_cast<unsigned long>(hr));
}

// The dialogs want a single-threaded apartment on the thread that shows them.
class Apartment {
 public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Learns the dialog's window once it is shown, so that the end of the caller's context can close
// it from another thread (a posted WM_CLOSE is the one thing another thread may do to it).
class Closer final : public IFileDialogEvents {
 public:
  // IUnknown: the object lives on the stack of the call that shows the dialog.
  IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IFileDialogEvents)) {
      *ppv = static_cast<IFileDialogEvents*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
  IFACEMETHODIMP_(ULONG) Release() override { return 1; }

  IFACEMETHODIMP OnFolderChange(IFileDialog* dialog) override {
    Com<IOleWindow> window;
    HWND hwnd = nullptr;
    if (SUCCEEDED(dialog->QueryInterface(IID_PPV_ARGS(window.put())))) window->GetWindow(&hwnd);
    std::lock_guard lock(mu_);
    if (hwnd) hwnd_ = hwnd;
    if (closing_ && hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    return S_OK;
  }
  IFACEMETHODIMP OnFileOk(IFileDialog*) override { return S_OK; }
  IFACEMETHODIMP OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
  IFACEMETHODIMP OnSelectionChange(IFileDialog*) override { return S_OK; }
  IFACEMETHODIMP OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override { return S_OK; }
  IFACEMETHODIMP OnTypeChange(IFileDialog*) override { return S_OK; }
  IFACEMETHODIMP OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override { return S_OK; }

  // From the context's hook: closes the window, or asks the next folder event to.
  void Close() {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  // Called once the dialog is gone, so no late hook posts to a window handle used again.
  void Forget() {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    closing_ = false;
  }

 private:
  std::mutex mu_;
  HWND hwnd_ = nullptr;
  bool closing_ = false;
};

struct DialogSetup {
  CLSID clsid;
  std::string title;
  std::vector<Filter> filters;
  std::string startDir;
  std::string fileName;  // save only
  FILEOPENDIALOGOPTIONS options = 0;
};

Result<std::wstring> Wide(std::string_view text) { return TRY_PREFIXF(Widen(text), "file dialog: "); }

Choice Show(const Context& ctx, const DialogSetup& setup) {
  TRY(ctx.Err());
  Apartment apartment;
  if (FAILED(apartment.Result())) return Fail(HresultError("COM set-up", apartment.Result()));

  Com<IFileDialog> dialog;
  HRESULT hr = CoCreateInstance(setup.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put()));
  if (FAILED(hr)) return Fail(HresultError("create", hr));

  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options))) dialog->SetOptions(options | setup.options);
  std::wstring title = TRY(Wide(setup.title));
  dialog->SetTitle(title.c_str());

  // The type list: "*.ipa;*.zip" per entry; the strings live until Show returns.
  std::vector<std::pair<std::wstring, std::wstring>> texts;
  for (const auto& f : setup.filters) {
    std::string joined;
    for (const auto& p : f.patterns) joined += (joined.empty() ? "" : ";") + p;
    texts.emplace_back(TRY(Wide(f.name)), TRY(Wide(joined)));
  }
  std::vector<COMDLG_FILTERSPEC> types;
  for (const auto& [name, patterns] : texts) types.push_back({name.c_str(), patterns.c_str()});
  if (!types.empty()) {
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
    dialog->SetFileTypeIndex(1);
    // The first type's extension for a typed name without one ("*.txt" gives "txt").
    const std::string& first = setup.filters.front().patterns.empty() ? std::string() : setup.filters.front().patterns.front();
    if (first.starts_with("*.") && first.size() > 2 && first.find_first_of("*?", 2) == std::string::npos) {
      std::wstring ext = TRY(Wide(first.substr(2)));
      dialog->SetDefaultExtension(ext.c_str());
    }
  }
  if (!setup.fileName.empty()) {
    std::wstring name = TRY(Wide(setup.fileName));
    dialog->SetFileName(name.c_str());
  }
  if (!setup.startDir.empty()) {
    std::wstring dir = TRY(Wide(setup.startDir));
    Com<IShellItem> folder;
    // A folder that does not exist is no reason to fail: the dialog then starts where it likes.
    if (SUCCEEDED(SHCreateItemFromParsingName(dir.c_str(), nullptr, IID_PPV_ARGS(folder.put()))))
      dialog->SetFolder(folder.get());
  }

  Closer closer;
  DWORD cookie = 0;
  bool advised = SUCCEEDED(dialog->Advise(&closer, &cookie));
  hr = [&] {
    SignalHook hook = ctx.OnDone([&closer] { closer.Close(); });
    return dialog->Show(nullptr);
  }();
  closer.Forget();
  if (advised) dialog->Unadvise(cookie);
  if (auto st = ctx.Err(); !st) return Fail(Prefixf(std::move(st).error(), "file dialog: "));
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(hr)) return Fail(HresultError("show", hr));

  Com<IShellItem> item;
  hr = dialog->GetResult(item.put());
  if (FAILED(hr)) return Fail(HresultError("result", hr));
  PWSTR path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return Fail(HresultError("path", hr));
  std::string out = Narrow(path);
  CoTaskMemFree(path);
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

class CommonItemDialogs final : public Dialogs {
 public:
  Choice OpenFile(const Context& ctx, const OpenFileRequest& r) override {
    return Show(ctx, {CLSID_FileOpenDialog, r.title, r.filters, r.startDir, "",
                      FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST});
  }
  Choice SaveFile(const Context& ctx, const SaveFileRequest& r) override {
    return Show(ctx, {CLSID_FileSaveDialog, r.title, r.filters, r.startDir, r.fileName,
                      FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST});
  }
  Choice PickFolder(const Context& ctx, const FolderRequest& r) override {
    return Show(ctx, {CLSID_FileOpenDialog, r.title, {}, r.startDir, "",
                      FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST});
  }
};

}  // namespace

std::shared_ptr<Dialogs> NewNativeDialogs() { return std::make_shared<CommonItemDialogs>(); }

void ShowErrorBox(const std::string& title, const std::string& message) {
  // Texts that are not UTF-8 still show, with the bad bytes as replacement characters.
  auto wide = [](const std::string& s) {
    auto w = Widen(s);
    if (w) return *w;
    std::wstring out;
    for (unsigned char c : s) out.push_back(c < 0x80 ? wchar_t(c) : wchar_t(0xFFFD));
    return out;
  };
  MessageBoxW(nullptr, wide(message).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace ql::dialogs
