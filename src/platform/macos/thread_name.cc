#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace pellora::platform {

// macOS names only the calling thread.
bool NameCurrentThread(std::string_view name) {
  std::string n(name.substr(0, kMaxThreadNameBytes));
  return pthread_setname_np(n.c_str()) == 0;
}

}  // namespace pellora::platform
