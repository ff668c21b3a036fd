// Running programs on Windows: CreateProcessW with the quoted command line, no console window,
// only the output pipes and the null device inherited, and the child in a job object so that
// ending the context kills what it started as well. The read end of the pipe is an overlapped
// named pipe, so one wait covers the output, the child's exit and the context.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/system_text.h"
#include "platform/base/utf16.h"
#include "platform/process/process.h"

namespace ql::process {
namespace {


class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

class AttributeList {
 public:
  bool Init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr);
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads an output pipe with overlapped calls; at most one read is in flight.
class PipeReader {
 public:
  PipeReader(HANDLE pipe, std::function<void(std::string_view)> sink) : pipe_(pipe), sink_(std::move(sink)) {
    event_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  ~PipeReader() { Cancel(); }
  bool ok() const { return static_cast<bool>(event_); }
  HANDLE event() const { return event_.get(); }
  bool ended() const { return ended_; }

  // Starts reads until one stays pending (then event() fires when it completes) or the pipe ends.
  void Start() {
    while (!ended_ && !pending_) {
      ZeroMemory(&ov_, sizeof ov_);
      ov_.hEvent = event_.get();
      DWORD got = 0;
      if (ReadFile(pipe_, buf_, sizeof buf_, &got, &ov_)) {
        sink_(std::string_view(buf_, got));
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return;
      }
      ended_ = true;  // ERROR_BROKEN_PIPE: every writer has gone
    }
  }
  // The pending read has completed.
  void Complete() {
    DWORD got = 0;
    pending_ = false;
    if (GetOverlappedResult(pipe_, &ov_, &got, FALSE)) {
      sink_(std::string_view(buf_, got));
    } else {
      ended_ = true;
    }
  }
  // Reads what the pipe holds now, without waiting for writers the child may have left behind.
  void Drain() {
    Cancel();
    DWORD avail = 0;
    while (!ended_ && PeekNamedPipe(pipe_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      ZeroMemory(&ov_, sizeof ov_);
      ov_.hEvent = event_.get();
      DWORD got = 0;
      DWORD want = avail < sizeof buf_ ? avail : static_cast<DWORD>(sizeof buf_);
      if (!ReadFile(pipe_, buf_, want, &got, &ov_)) {
        if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe_, &ov_, &got, TRUE)) return;
      }
      sink_(std::string_view(buf_, got));
    }
  }
  // Ends a pending read; what it had already received still counts.
  void Cancel() {
    if (!pending_) return;
    CancelIoEx(pipe_, &ov_);
    DWORD got = 0;
    if (GetOverlappedResult(pipe_, &ov_, &got, TRUE) && got > 0) sink_(std::string_view(buf_, got));
    pending_ = false;
  }

 private:
  HANDLE pipe_;
  std::function<void(std::string_view)> sink_;
  Handle event_;
  OVERLAPPED ov_{};
  char buf_[64 * 1024];
  bool pending_ = false;
  bool ended_ = false;
};

}  // namespace

Result<Exit> Run(const Context& ctx, std::span<const std::string> argv, const Options& options) {
  TRY(detail::CheckArgv(argv));
  const std::string& program = argv[0];
  TRY_PREFIXF(ctx.Err(), "run {}: ", program);
  auto fail = [&](std::string_view what, DWORD code) {
    return Fail(Errorf("start {}: {}: {}", program, what, SystemErrorText(code)));
  };
  auto line = TRY_PREFIXF(WindowsCommandLine(argv), "start {}: ", program);
  auto wideProgram = Widen(program);
  auto wideLine = Widen(line);
  if (!wideProgram || !wideLine) return Fail(Errorf("start {}: arguments are not UTF-8", program));

  // Only the child's end is inheritable, and only into this one child (the handle list).
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  static std::atomic<unsigned> serial{0};
  auto makePipe = [&](Handle& ours, Handle& child) -> bool {
    std::wstring name = L"\\\\.\\pipe\\quayline-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ours.Reset(h);
    h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    child.Reset(h);
    return true;
  };
  Handle out, childOut;
  if (!makePipe(out, childOut)) return fail("pipe", GetLastError());
  Handle childIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!childIn) return fail("null device", GetLastError());
  HANDLE inherited[3] = {childOut.get(), childIn.get(), nullptr};
  DWORD inheritedCount = 2;
  Handle err, childErr;
  if (options.errorOutput) {
    if (!makePipe(err, childErr)) return fail("pipe", GetLastError());
    inherited[inheritedCount++] = childErr.get();
  } else if (options.discardErrorOutput) {
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return fail("null device", GetLastError());
    childErr.Reset(nul);
    inherited[inheritedCount++] = childErr.get();
  }
  AttributeList attributes;
  if (!attributes.Init(inherited, inheritedCount)) return fail("attributes", GetLastError());

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail("job", GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr ? childErr.get() : childOut.get();
  si.lpAttributeList = attributes.get();
  PROCESS_INFORMATION pi{};
  std::wstring mutableLine = *wideLine;  // CreateProcessW may write into it
  if (!CreateProcessW(wideProgram->c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return Fail(Errorf("start {}: {}", program, SystemErrorText(GetLastError())));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // In the job before it runs, so nothing it starts escapes the kill.
  AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  thread.Reset();
  childOut.Reset();
  childIn.Reset();
  childErr.Reset();

  detail::OutputSink sink(options);
  bool ended = false;
  {
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    PipeReader reader(out.get(), [&](std::string_view b) { sink.Feed(b); });
    // Without a pipe of its own for error output, a reader that has ended at once.
    PipeReader errReader(err.get(), [&](std::string_view b) {
      detail::KeepTail(*options.errorOutput, b, options.maxErrorOutput);
    });
    if (!done || !reader.ok() || !errReader.ok()) {
      TerminateJobObject(job.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return fail("event", GetLastError());
    }
    SignalHook hook = ctx.OnDone([h = done.get()] { SetEvent(h); });  // only wakes the wait below
    reader.Start();
    if (err) errReader.Start();
    for (;;) {
      // The process and the context first; then the readers still going.
      HANDLE waits[4] = {done.get(), process.get()};
      PipeReader* readers[2] = {};
      DWORD count = 2;
      for (PipeReader* p : {&reader, &errReader}) {
        if (p == &errReader && !err) continue;
        if (p->ended()) continue;
        readers[count - 2] = p;
        waits[count++] = p->event();
      }
      DWORD r = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) {
        ended = true;
        TerminateJobObject(job.get(), 1);
        TerminateProcess(process.get(), 1);
        break;
      }
      if (r == WAIT_OBJECT_0 + 1) {  // exited: all it wrote is in the pipes now
        reader.Drain();
        if (err) errReader.Drain();
        break;
      }
      if (r >= WAIT_OBJECT_0 + 2 && r < WAIT_OBJECT_0 + count) {
        PipeReader* p = readers[r - WAIT_OBJECT_0 - 2];
        p->Complete();
        p->Start();
        continue;
      }
      TerminateJobObject(job.get(), 1);  // the wait failed: end the run rather than spin
      break;
    }
    hook.Remove();
    reader.Cancel();
    errReader.Cancel();
  }
  WaitForSingleObject(process.get(), INFINITE);
  sink.Finish();
  if (ended) {
    Error err = ctx.Err().error();
    return Fail(Prefixf(err, "run {}: ", program));
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  Exit exit;
  exit.code = static_cast<int>(code);
  exit.truncated = sink.Truncated();
  return exit;
}

}  // namespace ql::process
