// The Windows part of child.h: CreateProcessW, anonymous pipes for the
// streams. The parent's ends are never inheritable and the child's are
// made so only for their own CreateProcessW (the tests start children one
// at a time), so each end of input reaches the child it is meant for.
// Every child joins one job that is killed when the test's process ends.

#include "tests/support/child.h"

#include <windows.h>

namespace testing_support {

// What program() fills in and free_system() closes. A null handle means closed or never opened,
// and started(), read_some() and close_handle() rely on that. The thread handle is kept so that
// release() can resume a held child.
struct Child::System {
  HANDLE process = nullptr, thread = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // the parent's ends
  bool held = false;
};

namespace {

// Paths are UTF-8; arguments and the environment are bytes that the C
// runtime of the child gives back in the ANSI code page.
std::wstring wide(const std::string& s, UINT code_page = CP_UTF8) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so the count holds no
  // terminating null and w gets exactly the text.
  int n = ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The handle is set to null after closing, so close_input() and later free_system() can both come
// here for the same handle. INVALID_HANDLE_VALUE is how a failed CreateFileW arrives.
void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// One argument as the C runtime's parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    for (; i < arg.size() && arg[i] == L'\\'; ++i) ++slashes;
    if (i == arg.size()) {
      q.append(slashes * 2, L'\\');
      break;
    }
    // Backslashes count as escapes only before a quote. One backslash and a quote become three
    // backslashes and the quote; a backslash before any other character stays single.
    q.append(arg[i] == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    q.push_back(arg[i]);
  }
  return q + L"\"";
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quoted(wide(program));
  for (const std::string& a : args) line += L" " + quoted(wide(a, CP_ACP));
  return line;
}

std::wstring environment_block(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) block += wide(e, CP_ACP) + L'\0';
  return block + L'\0';
}

// The job every child joins; closed with this process, it kills them.
HANDLE children_job() {
  static HANDLE job = [] {
    // Without security attributes the job handle is not inheritable; a child holding a copy would
    // keep the job open after this process ended.
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j != nullptr) ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return j;
  }();
  return job;
}

// A pipe whose child end (reading or writing) is inheritable.
bool child_pipe(bool child_reads, HANDLE& parent_end, HANDLE& child_end) {
  HANDLE r = nullptr, w = nullptr;
  // Both ends start out not inheritable and only the child's is changed below. A child that
  // inherited the write end of its own input would never read its end.
  if (!::CreatePipe(&r, &w, nullptr, 0)) return false;
  parent_end = child_reads ? w : r;
  child_end = child_reads ? r : w;
  return ::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

HANDLE inheritable_file(const std::string& path) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The copy can be inherited even where this process's own handle cannot, and program() can close
// it without closing the original.
HANDLE inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

}  // namespace

std::string this_program() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  int size = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), size, nullptr, nullptr);
  return s;
}

Child::Child() : sys_(new System) {}

void Child::free_system() {
  for (HANDLE* h : {&sys_->process, &sys_->thread, &sys_->in, &sys_->out, &sys_->err}) close_handle(*h);
  delete sys_;
}

Child Child::program(const std::string& program, const std::vector<std::string>& args, const Launch& how) {
  Child c;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  // The chain stops at the first failure; whatever was opened by then is closed at the end of this
  // function.
  bool ready = child_pipe(true, c.sys_->in, in) &&
               (how.out_file.empty() ? child_pipe(false, c.sys_->out, out)
                                     : (out = inheritable_file(how.out_file)) != INVALID_HANDLE_VALUE);
  if (ready && how.capture_err) ready = child_pipe(false, c.sys_->err, err);
  if (ready && !how.capture_err) {
    err = how.err_file.empty() ? inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)) : inheritable_file(how.err_file);
  }
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring line = command_line(program, args);
  std::wstring block = how.env ? environment_block(*how.env) : std::wstring();
  std::wstring cwd = wide(how.cwd);
  PROCESS_INFORMATION pi = {};
  // The child starts suspended so that it is in the job before any of its code runs.
  // CreateProcessW may write into the command line, hence line.data().
  if (ready && ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                                how.env ? block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
    ::AssignProcessToJobObject(children_job(), pi.hProcess);
    c.sys_->process = pi.hProcess;
    c.sys_->thread = pi.hThread;
    c.sys_->held = how.held;
    if (!how.held) ::ResumeThread(pi.hThread);
  }
  // While this process held a copy of the child's write end, read_some() would never see the end
  // of the output and drain() would wait for ever.
  for (HANDLE* h : {&in, &out, &err}) close_handle(*h);
  if (c.sys_->process == nullptr) {
    for (HANDLE* h : {&c.sys_->in, &c.sys_->out, &c.sys_->err}) close_handle(*h);
  }
  return c;
}

bool Child::started() const { return sys_ != nullptr && sys_->process != nullptr; }

// wait() calls this for every child, since a held one would otherwise never end; clearing held
// makes a second call do nothing.
void Child::release() {
  if (sys_->held && sys_->thread != nullptr) ::ResumeThread(sys_->thread);
  sys_->held = false;
}

void Child::close_input() { close_handle(sys_->in); }

int Child::read_some(bool err, char* buf, int n) {
  HANDLE h = err ? sys_->err : sys_->out;
  DWORD got = 0;
  // ReadFile waits for data and fails once the last write end is closed, so a failure counts as
  // the end of the output.
  if (h == nullptr || !::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) return 0;
  return static_cast<int>(got);
}

int Child::wait_for_end() {
  DWORD code = 0;
  bool ended = ::WaitForSingleObject(sys_->process, INFINITE) == WAIT_OBJECT_0 &&
               ::GetExitCodeProcess(sys_->process, &code);
  return ended ? static_cast<int>(code) : -1;
}

bool Child::running() {
  if (code_ || !started()) return false;
  // A timeout of 0 asks without waiting. Once the child has ended its code is kept in code_, which
  // wait() then returns at once.
  if (::WaitForSingleObject(sys_->process, 0) == WAIT_TIMEOUT) return true;
  DWORD code = 0;
  code_ = ::GetExitCodeProcess(sys_->process, &code) ? static_cast<int>(code) : -1;
  return false;
}

void Child::kill() {
  // A child that has already ended keeps its own exit code. TerminateProcess does not wait for the
  // end, so the wait after it makes sure that running() is false afterwards.
  if (!running()) return;
  ::TerminateProcess(sys_->process, KILLED);
  ::WaitForSingleObject(sys_->process, INFINITE);
}

void tell_parent(const std::string& line) {
  std::string text = line + "\n";
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void wait_for_parent() {
  char buf[64];
  DWORD got = 0;
  // Whatever arrives is thrown away; the loop ends when ReadFile fails because the parent's end of
  // the pipe is closed.
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
}

void die_now() {
  ::TerminateProcess(::GetCurrentProcess(), KILLED);
  for (;;) {  // not reached
  }
}

}  // namespace testing_support
