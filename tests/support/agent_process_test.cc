/*
 * Runs short shell scripts in place of the agent to check how a child's output and end reach the
 * caller. Scripts start through StartShell, waits are bounded by a context with a timeout, and the
 * child ends by a signal, by its own exit or with the object that owns it.
 */
#include "support/agent_process.h"

#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellora::testsupport {
namespace {

using ::testing::ElementsAre;

std::unique_ptr<AgentProcess> StartShell(const std::string& script, std::vector<std::string> env = {}) {
  auto p = AgentProcess::Start({"/bin/sh", "-c", script}, std::move(env));
  // ASSERT needs a function returning void, so a failed start is recorded here and the null result
  // stops the test at its own ASSERT.
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

TEST(AgentProcess, CollectsRecordsAndEndsOnSignal) {
  ::setenv("RUNNER_FROM_CALLER", "leak", 1);
  // The caller's variable must expand to nothing while MINE arrives, hence "plain mine" below. The
  // exec puts sleep in the shell's own process, so SIGTERM reaches it directly.
  auto p = StartShell(
      R"(echo '{"msg":"one","n":1}'; echo "plain $RUNNER_FROM_CALLER$MINE"; echo err >&2; )"
      R"(echo '{"msg":"two"}'; exec sleep 30)",
      {"MINE=mine"});
  ::unsetenv("RUNNER_FROM_CALLER");
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  auto two = p->WaitForMsg(ctx, "two");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_THAT(p->Lines(), ElementsAre(R"({"msg":"one","n":1})", "plain mine", R"({"msg":"two"})"));
  ASSERT_EQ(p->RecordsWithMsg("one").size(), 1u);
  EXPECT_EQ(JsonInt(p->RecordsWithMsg("one")[0], "n"), 1);
  EXPECT_FALSE(p->Exited());

  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->Wait(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->exit_code, -1);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(p->Stderr(), "err\n");
  // The child has ended and been waited for, so signalling it must now fail.
  EXPECT_FALSE(p->Signal(SIGTERM));
}

TEST(AgentProcess, ExitStatusAndMissingRecord) {
  auto p = StartShell("echo '{\"msg\":\"x\"}'; exit 3");
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  // The script exits by itself, which must end this wait with its own error, not the deadline's.
  auto never = p->WaitForMsg(ctx, "never");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "agent exited without that record");
  auto st = p->Wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 3);
}

TEST(AgentProcess, WaitEndsWithTheContextAndDestructorKills) {
  auto p = StartShell("exec sleep 30");
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  CancelOnExit guard(cancel);
  auto st = p->Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadlineExceeded(st.error()));
  p.reset();  // kills and reaps without hanging
}

TEST(AgentProcess, StartFailure) {
  auto p = AgentProcess::Start({"/nonexistent/agent"}, {});
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Text(), ::testing::HasSubstr("spawn /nonexistent/agent"));
}

}  // namespace
}  // namespace pellora::testsupport
