// Programs started with CreateProcessW from a quoted command line. The started program inherits
// exactly the three handles it is given as its standard streams (a handle list, so a handle that
// another thread makes inheritable at the same moment does not leak into it). A bare program name
// is looked for the way CreateProcessW does, except in the current folder.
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

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A folder a search may use: a drive or network path; a relative PATH entry ("." or "bin") names
// a folder under the current one.
bool is_absolute_folder(const std::wstring& folder) {
  if (folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\') return true;
  return folder.size() >= 3 && ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z')) &&
         folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
}

std::wstring folder_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// The wide text a Win32 call fills, the buffer grown until it fits; empty when the call fails.
template <typename Call>
std::wstring system_text(Call call) {
  std::wstring text(MAX_PATH, L'\0');
  // GetModuleFileNameW answers a short buffer with its size, the others with the size needed.
  while (text.size() <= 65536) {
    const DWORD n = call(text.data(), static_cast<DWORD>(text.size()));
    if (n == 0) return {};
    if (n < text.size()) {
      text.resize(n);
      return text;
    }
    text.resize(std::max<std::size_t>(n + 1, text.size() * 2));
  }
  return {};
}

// The folders a bare program name is looked for in, in CreateProcessW's order but without the
// current folder: a program planted in whatever folder this one was started from (a download
// folder, say) must never run in place of a system tool.
std::vector<std::wstring> search_folders() {
  std::vector<std::wstring> folders;
  const auto add = [&folders](std::wstring folder) {
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    if (is_absolute_folder(folder)) folders.push_back(std::move(folder));
  };
  add(folder_of(system_text([](wchar_t* b, DWORD n) { return GetModuleFileNameW(nullptr, b, n); })));
  add(system_text([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); }));
  add(system_text([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); }));
  const std::wstring path = system_text([](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(L"PATH", b, n); });
  for (std::size_t at = 0; at <= path.size();) {
    const auto end = std::min(path.find(L';', at), path.size());
    add(path.substr(at, end - at));
    at = end + 1;
  }
  return folders;
}

// The program file argv[0] names. A name with a folder in it is the caller's own choice and is
// left to CreateProcessW (empty result); a bare name is found in the search folders, ".exe"
// added when it has no extension. Nothing when a bare name is found nowhere.
std::optional<std::wstring> program_file(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return std::wstring();
  if (name.empty()) return std::nullopt;
  const std::wstring file = name.find(L'.') == std::wstring::npos ? name + L".exe" : name;
  for (const auto& folder : search_folders()) {
    std::wstring candidate = folder;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += file;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Starts `argv` with `streams` as its standard handles and no other handle inherited. Returns
// the process handle; nothing when it could not be started.
Handle start(const std::vector<std::string>& argv, const Streams& streams, DWORD flags) {
  if (argv.empty() || !streams.in || !streams.out || !streams.err) return {};
  auto line = win_text::widen(windows_command_line::join(argv));
  const auto name = win_text::widen(argv.front());
  if (!line || !name) return {};
  const auto program = program_file(*name);
  if (!program) return {};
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
    if (CreateProcessW(program->empty() ? nullptr : program->c_str(), line->data(), nullptr, nullptr, TRUE,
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
