/*
 * Runs ps under a ten-second limit and moves its captured output to the caller without parsing it.
 */
#include "platform/processes.h"

#include "base/process.h"

namespace pellora::platform {

Result<std::string> ListProcessCommands(const Context& ctx) {
  ProcessOptions o;
  o.argv = {"ps", "-axo", "pid,command"};
  o.timeout = 10s;
  auto r = RunProcess(ctx, o);
  if (r.error) return Fail(*r.error);
  return std::move(r.stdout_data);
}

}  // namespace pellora::platform
