// Seeded runs: finished (or running) runs that no runner executes, so the desktop's runs list,
// run detail and console pages can be shown with every status on one machine.
#include "base/text.h"
#include "tools/devcp/internal.h"

namespace pellora::devcp {

TaskHandle DevControlPlane::Impl::SeedRun(RunSeed seed) {
  TaskDef def;
  def.project_id = seed.project_id;
  def.workflow_name = seed.workflow_name;
  def.workflow_yaml = seed.workflow_yaml;
  std::lock_guard l(mu);
  TaskState t;
  t.pending = false;  // never leased
  t.run.run_id = NewIdLocked("run");
  t.run.node_id = def.node_id;
  t.run.project_id = def.project_id;
  t.run.workflow_yaml = def.workflow_yaml.empty() ? GenerateWorkflowYaml(def) : def.workflow_yaml;
  t.run.created_at = seed.updated_at.value_or(o.clock->Now());
  t.run.updated_at = t.run.created_at;
  t.run.status = seed.status;
  t.def = std::move(def);
  TaskHandle h{t.run.run_id, t.run.node_id};
  run_order.push_back(h.run_id);
  tasks.emplace(h.run_id, std::move(t));
  ChangedLocked();
  return h;
}

// POST /admin/runs {"status", "projectId", "workflowName", "workflowYAML", "updatedAt"}.
void DevControlPlane::Impl::ASeedRun(Call& c) {
  Json j = Json::object();
  if (!TrimSpace(c.req.body).empty()) {
    auto parsed = ParseJson(c.req.body);
    if (!parsed || !parsed->is_object()) return ReplyError(c.res, 400, "JSON body must be an object");
    j = std::move(*parsed);
  }
  RunSeed seed;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (const Field& f : {Field{"status", &seed.status}, Field{"projectId", &seed.project_id},
                         Field{"workflowName", &seed.workflow_name}, Field{"workflowYAML", &seed.workflow_yaml}}) {
    auto v = JsonOptString(j, f.key);
    if (!v) return ReplyError(c.res, 400, v.error().Text());
    if (*v) *f.out = **v;
  }
  auto updated = JsonOptString(j, "updatedAt");
  if (!updated) return ReplyError(c.res, 400, updated.error().Text());
  if (*updated) {
    auto t = ParseRFC3339(**updated);
    if (!t) return ReplyError(c.res, 400, "updatedAt: " + t.error().Text());
    seed.updated_at = *t;
  }
  TaskHandle h = SeedRun(std::move(seed));
  ReplyJson(c.res, 201, OrderedJson{{"runId", h.run_id}});
}

}  // namespace pellora::devcp
