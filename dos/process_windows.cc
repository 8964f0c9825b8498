// Child processes on Windows: there is no fork, and a body of the parent's
// cannot be carried into a new process, so no child is started (ERR_INVAL).

#include "dos/process.h"

#include "dos/dos.h"

namespace dos {

int start_child(const std::function<int()>&) {
  set_error(ERR_INVAL);
  return -1;
}

int wait_child(int) { return -1; }

}  // namespace dos
