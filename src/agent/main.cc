#include "agent/entry.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  // Two arenas keep the idle footprint small; the agent's threads rarely allocate at the same time.
  pellora::platform::LimitAllocatorArenas(2);
  return pellora::agent::AgentMain(argc, argv);
}
