// Names the calling thread, as /proc/<pid>/task/<tid>/comm, top -H and gdb show it, so that a
// thread of ours can be told apart from the libraries' threads.
#pragma once

namespace util {

// The kernel keeps 15 characters; a longer name is cut there.
void name_this_thread(const char* name);

}  // namespace util
