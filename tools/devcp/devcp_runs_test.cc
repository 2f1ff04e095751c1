// Seeded runs: the admin route and the in-process call, seen through the runs queries and pages.
#include <gtest/gtest.h>

#include "tools/devcp/test_util.h"

namespace pellora::devcp {
namespace {

using testing::Api;
using testing::J;

// Seeds one run by each route, HTTP and in-process, and expects both in the same listing. No admin
// token is configured, so the admin route takes calls without one.
TEST(DevcpSeededRuns, AdminRouteSeedsRunsThatAreListedButNeverLeased) {
  DevControlPlane cp;
  ASSERT_TRUE(cp.Start());
  Api admin(cp.BaseURL());
  auto seeded = admin.Post("/admin/runs", R"({"status":"FAILED","workflowName":"Nightly","projectId":"p1",)"
                                          R"("updatedAt":"2026-02-03T04:05:06Z"})");
  ASSERT_EQ(seeded.status, 201) << seeded.body;
  std::string id = JsonString(J(seeded), "runId");
  ASSERT_FALSE(id.empty());
  std::string second = cp.SeedRun({.status = "RUNNING", .workflow_yaml = "name: CI\n"}).run_id;

  auto list = J(admin.Get("/api/runs?limit=20"));
  ASSERT_EQ(list["runs"].size(), 2u);
  // The run seeded last is listed first.
  const Json& newest = list["runs"][0];
  EXPECT_EQ(JsonString(newest, "id"), second);
  // YAML given with the seed is returned unchanged, while the other run gets YAML built around its
  // workflow name.
  EXPECT_EQ(JsonString(newest, "workflowYAML"), "name: CI\n");
  const Json& first = list["runs"][1];
  EXPECT_EQ(JsonString(first, "status"), "FAILED");
  EXPECT_EQ(JsonString(first, "updatedAt"), "2026-02-03T04:05:06Z");
  EXPECT_NE(JsonString(first, "workflowYAML").find("Nightly"), std::string::npos);

  auto detail = J(admin.Get("/api/runs/" + id));
  EXPECT_EQ(JsonString(detail["run"], "id"), id);
  // The run has a final status but no attempts, since no runner ever worked on it.
  EXPECT_EQ(J(admin.Get("/api/runs/" + id + "/attempts"))["attempts"].size(), 0u);
  auto page = admin.Get("/runs/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("FAILED"), std::string::npos);

  // A runner polling gets nothing: seeded runs are history, not work.
  auto reg = admin.Post("/api/agents/register", R"({"capacity":1,"acceptingWork":true})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string runner = JsonString(J(reg)["runner"], "id");
  // The runner is idle and accepting work, so the null lease cannot be blamed on its capacity.
  EXPECT_TRUE(J(admin.Post("/api/runners/" + runner + "/poll", ""))["lease"].is_null());
}

TEST(DevcpSeededRuns, BadSeedsAreRefused) {
  DevControlPlane cp;
  ASSERT_TRUE(cp.Start());
  Api admin(cp.BaseURL());
  // An array, a status of the wrong type, a time that does not parse, and broken JSON.
  for (const char* body : {R"([1])", R"({"status":5})", R"({"updatedAt":"yesterday"})", "{oops"}) {
    EXPECT_EQ(admin.Post("/admin/runs", body).status, 400) << body;
  }
  // A refused seed must leave no run behind, not even a partly filled one.
  EXPECT_TRUE(cp.Runs().empty());
  EXPECT_EQ(admin.Post("/admin/runs", "").status, 201);  // all defaults
  EXPECT_EQ(cp.Runs().at(0).status, "SUCCEEDED");
}

}  // namespace
}  // namespace pellora::devcp
