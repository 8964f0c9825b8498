// Child processes on Windows: the program itself started again, with the
// body's name and arguments on its command line (process_common.h), for
// run_child_body in its main to find.

#include "dos/process.h"

#include <map>
#include <string>

#include "dos/dos.h"
#include "dos/dos_common.h"
#include "dos/process_common.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace dos {

namespace {

std::map<int, HANDLE> g_children;  // by process id

}  // namespace

// Every word after the program's own name is letters, digits, '-' and '_',
// so none needs quoting.
int start_child(const char* name, const std::vector<std::string>& args) {
  std::wstring program(MAX_PATH, L'\0');
  DWORD n;
  while ((n = ::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()))) == program.size()) {
    program.resize(program.size() * 2);
  }
  if (n == 0) {
    set_error(ERR_NOENT);
    return -1;
  }
  program.resize(n);
  std::wstring command = L"\"" + program + L"\"";
  for (const std::string& word : internal::child_command(name, args)) command += L" " + internal::wide(word);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &child)) {
    set_error(::GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? ERR_NOMEM : ERR_MFILE);
    return -1;
  }
  ::CloseHandle(child.hThread);
  int id = static_cast<int>(child.dwProcessId);
  g_children[id] = child.hProcess;
  return id;
}

bool send_to_parent(const std::string&) { return false; }

int wait_child(int id, std::string* sent) {
  if (sent != nullptr) sent->clear();
  auto it = g_children.find(id);
  if (it == g_children.end()) return -1;
  HANDLE process = it->second;
  g_children.erase(it);
  DWORD code = 0;
  bool ended = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return ended && code <= 255 ? static_cast<int>(code) : -1;
}

}  // namespace dos
