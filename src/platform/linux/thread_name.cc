/*
 * Names the calling thread, first cutting the name to kMaxThreadNameBytes because
 * pthread_setname_np rejects overlong names.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace pellora::platform {

bool NameCurrentThread(std::string_view name) {
  std::string n(name.substr(0, kMaxThreadNameBytes));
  return pthread_setname_np(pthread_self(), n.c_str()) == 0;
}

}  // namespace pellora::platform
