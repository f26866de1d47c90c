// Programs started with CreateProcessW from a quoted command line. The started program inherits
// exactly the three handles it is given as its standard streams (a handle list, so a handle that
// another thread makes inheritable at the same moment does not leak into it).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/win_text.h"
#include "platform/windows_command_line.h"

namespace platform::process {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The standard streams handed to a started program; each one inheritable.
struct Streams {
  Handle in, out, err;
};

Handle open_null() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An inheritable copy of one of this program's standard handles, or of NUL when it has none (a
// GUI program usually has none).
Handle inheritable_own(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return open_null();
}

// An overlapped read end (not inheritable) and an inheritable write end. Anonymous pipes cannot
// be read with a time limit, so each output is a named pipe of its own, opened once.
struct OutputPipe {
  Handle read, write;
};

std::optional<OutputPipe> output_pipe(unsigned long long serial) {
  const std::wstring name = L"\\\\.\\pipe\\zentu-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial);
  Handle read(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                               65536, 0, nullptr));
  if (!read) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle write(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return std::nullopt;
  return OutputPipe{std::move(read), std::move(write)};
}

// Starts `argv` with `streams` as its standard handles and no other handle inherited. Returns
// the process handle; nothing when it could not be started.
Handle start(const std::vector<std::string>& argv, const Streams& streams, DWORD flags) {
  if (argv.empty() || !streams.in || !streams.out || !streams.err) return {};
  auto line = win_text::widen(windows_command_line::join(argv));
  if (!line) return {};
  std::vector<HANDLE> inherited;
  for (const Handle* h : {&streams.in, &streams.out, &streams.err}) {
    if (std::find(inherited.begin(), inherited.end(), h->get()) == inherited.end()) inherited.push_back(h->get());
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<unsigned char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return {};
  Handle process;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = streams.in.get();
    info.StartupInfo.hStdOutput = streams.out.get();
    info.StartupInfo.hStdError = streams.err.get();
    info.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    // No application name: argv[0] is looked up the way CreateProcessW documents (".exe" added,
    // the program's folder, the system folders, then PATH).
    if (CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE,
                       flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                       &info.StartupInfo, &pi)) {
      CloseHandle(pi.hThread);
      process = Handle(pi.hProcess);
    }
  }
  DeleteProcThreadAttributeList(attributes);
  return process;
}

std::optional<int> exit_code(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) return std::nullopt;
  return static_cast<int>(code);
}

void kill_and_reap(HANDLE process) {
  TerminateProcess(process, 1);
  WaitForSingleObject(process, INFINITE);
}

// One output of a running program, read with overlapped reads into its sink.
class OutputReader {
 public:
  OutputReader(HANDLE pipe, std::string& sink)
      : pipe_(pipe), sink_(sink), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer_(65536) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { cancel(); }

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Issues the next read; the reader closes when the writing side has gone.
  void next() {
    if (!event_) open_ = false;
    if (!open_) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (ReadFile(pipe_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;  // done or not, the event tells
    } else {
      open_ = false;  // ERROR_BROKEN_PIPE: every writer closed its end
    }
  }

  // After the event fired: keeps what arrived and issues the next read.
  void collect() {
    DWORD got = 0;
    pending_ = false;
    if (!GetOverlappedResult(pipe_, &overlapped_, &got, FALSE)) {
      open_ = false;
      return;
    }
    sink_.append(buffer_.data(), got);
    next();
  }

  // Stops a read under way; the buffer is not written to after this returns.
  void cancel() {
    if (pending_) {
      CancelIoEx(pipe_, &overlapped_);
      DWORD got = 0;
      GetOverlappedResult(pipe_, &overlapped_, &got, TRUE);
      pending_ = false;
    }
    open_ = false;
  }

 private:
  HANDLE pipe_;
  std::string& sink_;
  Handle event_;
  std::vector<char> buffer_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool open_ = true;
};

DWORD wait_ms(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

class SystemRunner : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override {
    RunResult result;
    Handle process;
    try {
      if (argv.empty()) return result;
      auto out = output_pipe(serial_++);
      auto err = output_pipe(serial_++);
      if (!out || !err) return result;
      OutputReader readers[2] = {{out->read.get(), result.out}, {err->read.get(), result.err}};
      {
        Streams streams{open_null(), std::move(out->write), std::move(err->write)};
        // No console window pops up for a console program started from the GUI.
        process = start(argv, streams, CREATE_NO_WINDOW);
      }  // our copies of the write ends close here, so the outputs end when the program's do
      if (!process) return result;
      result.started = true;
      collect_until_closed(readers, process.get(), std::chrono::steady_clock::now() + limit, result);
    } catch (...) {
      // Out of memory while collecting: the program is not left running unwatched.
      if (process) kill_and_reap(process.get());
    }
    return result;
  }

  RunResult run_attached(const std::vector<std::string>& argv) override {
    RunResult result;
    try {
      Handle process;
      {
        Streams streams{inheritable_own(STD_INPUT_HANDLE), inheritable_own(STD_OUTPUT_HANDLE),
                        inheritable_own(STD_ERROR_HANDLE)};
        process = start(argv, streams, 0);
      }
      if (!process) return result;
      result.started = true;
      if (WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0) {
        if (const auto code = exit_code(process.get())) result.exit_code = *code;
      }
    } catch (...) {
    }
    return result;
  }

  bool spawn_detached(const std::vector<std::string>& argv) override {
    return detach(argv, Kept::none, std::chrono::milliseconds(0));
  }
  bool spawn_detached_inheriting(const std::vector<std::string>& argv) override {
    return detach(argv, Kept::all, std::chrono::milliseconds(0));
  }
  bool launch_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override {
    return detach(argv, Kept::outputs, watch);
  }

 private:
  // Which of this program's standard streams the started program keeps; the others are NUL.
  enum class Kept { none, outputs, all };

  static void collect_until_closed(OutputReader (&readers)[2], HANDLE process,
                                   std::chrono::steady_clock::time_point deadline, RunResult& result) {
    for (auto& reader : readers) reader.next();
    while (readers[0].open() || readers[1].open()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        result.timed_out = true;
        break;
      }
      HANDLE events[2];
      OutputReader* owners[2];
      DWORD count = 0;
      for (auto& reader : readers) {
        if (!reader.open()) continue;
        events[count] = reader.event();
        owners[count++] = &reader;
      }
      const DWORD woke = WaitForMultipleObjects(count, events, FALSE, wait_ms(left));
      if (woke == WAIT_TIMEOUT) continue;
      if (woke >= WAIT_OBJECT_0 + count) break;  // WAIT_FAILED
      owners[woke - WAIT_OBJECT_0]->collect();
    }
    for (auto& reader : readers) reader.cancel();
    if (result.timed_out) {
      kill_and_reap(process);
      return;
    }
    // Both outputs are closed; the program may still run (it closed them itself): wait the rest.
    const DWORD ended = WaitForSingleObject(process, wait_ms(deadline - std::chrono::steady_clock::now()));
    if (ended == WAIT_TIMEOUT) {
      result.timed_out = true;
      kill_and_reap(process);
      return;
    }
    if (ended != WAIT_OBJECT_0) return;
    if (const auto code = exit_code(process)) result.exit_code = *code;
  }

  // Started in a process group of its own with no console, its handle closed at once: nothing
  // waits for it and it outlives this program. With a `watch`, waits that long for the program
  // to end and counts a non-zero status as a failure to start.
  static bool detach(const std::vector<std::string>& argv, Kept kept, std::chrono::milliseconds watch) {
    try {
      Handle process;
      {
        Streams streams;
        streams.in = kept == Kept::all ? inheritable_own(STD_INPUT_HANDLE) : open_null();
        streams.out = kept == Kept::none ? open_null() : inheritable_own(STD_OUTPUT_HANDLE);
        streams.err = kept == Kept::none ? open_null() : inheritable_own(STD_ERROR_HANDLE);
        process = start(argv, streams, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
      }
      if (!process) return false;
      if (watch.count() <= 0) return true;
      const DWORD ended = WaitForSingleObject(process.get(), wait_ms(watch));
      if (ended == WAIT_TIMEOUT) return true;
      if (ended != WAIT_OBJECT_0) return false;
      return exit_code(process.get()) == 0;
    } catch (...) {
      return false;
    }
  }

  // Tells this runner's output pipes apart (their names must be unique on the machine).
  std::atomic<unsigned long long> serial_{0};
};

}  // namespace

Runner& system_runner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace platform::process
