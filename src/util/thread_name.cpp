// name_this_thread through pthread_setname_np, which refuses names over 15 characters.
#include "util/thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace util {

void name_this_thread(const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof(cut) - 1);
    pthread_setname_np(pthread_self(), cut);
}

}  // namespace util
