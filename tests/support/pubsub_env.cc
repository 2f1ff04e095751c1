/*
 * Reads the emulator address from the environment afresh on every call.
 */
#include "support/pubsub_env.h"

#include <cstdlib>

namespace pellora::testsupport {

std::string PubSubEmulatorHost() {
  const char* v = std::getenv("PELLORA_TEST_PUBSUB_EMULATOR_HOST");
  return v ? v : "";
}

}  // namespace pellora::testsupport
