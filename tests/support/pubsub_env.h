#pragma once
// The shared Pub/Sub emulator of a test run (scripts/pubsub-emulator.sh, started by ./dev test).
#include <string>

#include <gtest/gtest.h>

namespace pellora::testsupport {

// "127.0.0.1:PORT" of the running emulator, from PELLORA_TEST_PUBSUB_EMULATOR_HOST (not
// PUBSUB_EMULATOR_HOST, which would change what the agent's own code does in other tests);
// "" when none runs. Tests use topic and subscription names from UniqueName().
std::string PubSubEmulatorHost();

}  // namespace pellora::testsupport

#define PELLORA_REQUIRE_PUBSUB_EMULATOR()                                                      \
  do {                                                                                         \
    if (::pellora::testsupport::PubSubEmulatorHost().empty()) {                                \
      GTEST_SKIP() << "no Pub/Sub emulator: run scripts/pubsub-emulator.sh start and export "  \
                      "PELLORA_TEST_PUBSUB_EMULATOR_HOST (./dev test does both)";              \
    }                                                                                          \
  } while (0)
