#pragma once
// A container runtime for work-loop and lease tests that runs a function instead of a container.
// It passes as an engine executor (its engine binary is /bin/true, so the disk and cache managers'
// commands succeed with no output) and names itself Podman, which keeps the volume sweep idle.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runner/container/executor.h"

namespace pellora::testsupport {

class FakeExecutor final : public runner::EngineExecutor {
 public:
  using Handler = std::function<runner::ExecOutcome(const Context&, std::string_view image, std::string_view inputs,
                                                    const runner::ExecOptions&)>;
  explicit FakeExecutor(Handler h) : EngineExecutor(runner::PodmanProfile(), "/bin/true", false), h_(std::move(h)) {}

  std::string Name() const override { return "Fake"; }
  runner::ContainerRuntimeType Type() const override { return runner::kRuntimePodman; }
  runner::ExecOutcome ExecuteWithOptions(const Context& ctx, std::string_view image, std::string_view inputs,
                                         const runner::ExecOptions& opts) const override {
    calls_.fetch_add(1);
    return h_(ctx, image, inputs, opts);
  }
  int Calls() const { return calls_.load(); }

 private:
  Handler h_;
  mutable std::atomic<int> calls_{0};
};

// Counts calls of an ExecResult's clean-up.
inline runner::AttemptCleanup CountingCleanup(std::shared_ptr<std::atomic<int>> n) {
  return runner::AttemptCleanup([n] { n->fetch_add(1); });
}

}  // namespace pellora::testsupport
