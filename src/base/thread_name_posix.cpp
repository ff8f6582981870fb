#include "base/thread_name.hpp"

#include <string>

#include <pthread.h>

namespace base {

void set_current_thread_name(std::string_view name) {
    // The kernel keeps 15 bytes plus the terminator.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace base
