// The Kubernetes manifests of deploy/kubernetes, checked and adapted for a local run.
//   node manifests.mjs check DIR      every document against the Kubernetes API schemas, and the
//                                     agent's own needs (probes, drain, grace period, non-root, ...)
//   node manifests.mjs faults DIR     each of a table of broken copies must be rejected by check
//   node manifests.mjs local DIR KEY=VALUE...
//                                     the ConfigMap, Secret and Deployment as one file for
//                                     `podman kube play`: suffix, image, socket, gid, url, token, port, drain, tmp,
//                                     secret (where the Secret goes, as JSON), extraenv, workload
//                                     (job: the Job's pod instead of the Deployment)
import fs from "node:fs";
import path from "node:path";
import YAML from "yaml";

function load(dir) {
  const docs = [];
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith(".yaml")).sort()) {
    for (const d of YAML.parseAllDocuments(fs.readFileSync(path.join(dir, f), "utf8"))) {
      if (d.errors.length) throw new Error(`${f}: ${d.errors[0].message}`);
      docs.push({ file: f, obj: d.toJS() });
    }
  }
  return docs;
}

async function schemaCheck(obj) {
  const [group, version] = obj.apiVersion.includes("/") ? obj.apiVersion.split("/") : [null, obj.apiVersion];
  const mod = await import(group ? `kubernetes-models/${group}/${version}` : `kubernetes-models/${version}`);
  const Model = mod[obj.kind];
  if (!Model) throw new Error(`no model for ${obj.apiVersion} ${obj.kind}`);
  new Model(obj).validate();
}

function seconds(d) {
  const m = /^(\d+h)?(\d+m)?(\d+s)?$/.exec(d ?? "");
  if (!m || !d) throw new Error(`not a duration: ${d}`);
  return [m[1], m[2], m[3]].reduce((s, p) => s + (p ? parseInt(p) * { h: 3600, m: 60, s: 1 }[p.slice(-1)] : 0), 0);
}

// What the agent sees in its environment: envFrom ConfigMaps and Secrets, then env.
function agentEnv(c, docs) {
  const env = {};
  for (const from of c.envFrom ?? []) {
    const ref = from.configMapRef ?? from.secretRef;
    const kind = from.configMapRef ? "ConfigMap" : "Secret";
    const doc = docs.find((d) => d.obj.kind === kind && d.obj.metadata.name === ref.name);
    if (!doc) throw new Error(`${kind} ${ref.name} is not among the manifests`);
    Object.assign(env, doc.obj.data ?? {}, doc.obj.stringData ?? {});
  }
  for (const e of c.env ?? []) env[e.name] = e.value ?? `(${Object.keys(e.valueFrom ?? {})[0]})`;
  return env;
}

function checkPod(kind, tmpl, docs) {
  const need = (ok, what) => {
    if (!ok) throw new Error(`${kind}: ${what}`);
  };
  const pod = tmpl.spec;
  const agent = pod.containers.find((c) => c.name === "agent");
  need(agent, "no container named agent");
  const env = agentEnv(agent, docs);
  const port = parseInt(env.RUNNER_PORT ?? "5555");
  const portOf = (p) => (typeof p === "number" ? p : agent.ports?.find((x) => x.name === p)?.containerPort);
  need(agent.livenessProbe?.httpGet?.path === "/healthz", "liveness is not /healthz");
  need(agent.readinessProbe?.httpGet?.path === "/readyz", "readiness is not /readyz");
  need(portOf(agent.livenessProbe.httpGet.port) === port, `liveness port is not RUNNER_PORT ${port}`);
  need(portOf(agent.readinessProbe.httpGet.port) === port, `readiness port is not RUNNER_PORT ${port}`);
  const a = tmpl.metadata?.annotations ?? {};
  need(a["prometheus.io/scrape"] === "true", "no prometheus.io/scrape annotation");
  need(a["prometheus.io/path"] === "/metrics", "prometheus.io/path is not /metrics");
  need(parseInt(a["prometheus.io/port"]) === port, `prometheus.io/port is not RUNNER_PORT ${port}`);
  need(env.RUNNER_DRAIN_ON_SIGTERM === "1", "RUNNER_DRAIN_ON_SIGTERM is not 1");
  need(env.CONTROLPLANE_URL, "no CONTROLPLANE_URL");
  need(env.RUNNER_CONTROLPLANE_TOKEN || env.RUNNER_JOIN_CODE, "no runner token");
  const drain = seconds(env.RUNNER_DRAIN_TIMEOUT ?? "10m");
  need((pod.terminationGracePeriodSeconds ?? 30) >= drain + 10,
    `terminationGracePeriodSeconds ${pod.terminationGracePeriodSeconds} does not cover the drain ${drain} s and the 10 s shutdown`);
  need(/\$\(POD_NAME\)/.test(env.RUNNER_STATE_DIR ?? ""), "RUNNER_STATE_DIR is not per pod");
  const sc = { ...pod.securityContext, ...agent.securityContext };
  need(sc.runAsNonRoot === true && sc.runAsUser > 0, "the agent may run as root");
  need(sc.allowPrivilegeEscalation === false, "the agent may gain privileges");
  for (const c of [...(pod.initContainers ?? []), ...pod.containers]) {
    need(c.resources?.requests?.memory && c.resources?.limits?.memory, `container ${c.name} has no memory request and limit`);
    for (const m of c.volumeMounts ?? []) need(pod.volumes?.some((v) => v.name === m.name), `no volume ${m.name}`);
  }
  return env;
}

async function check(dir) {
  const docs = load(dir);
  const kinds = new Set(docs.map((d) => d.obj.kind));
  for (const k of ["Deployment", "Job", "Secret", "ConfigMap"]) if (!kinds.has(k)) throw new Error(`no ${k}`);
  for (const { file, obj } of docs) {
    try {
      await schemaCheck(obj);
    } catch (e) {
      throw new Error(`${file}: ${obj.kind}: ${e.message}`);
    }
    if (obj.kind === "Deployment") checkPod(obj.kind, obj.spec.template, docs);
    if (obj.kind === "Job") {
      const env = checkPod(obj.kind, obj.spec.template, docs);
      if (env.RUNNER_EPHEMERAL !== "1") throw new Error("Job: RUNNER_EPHEMERAL is not 1");
      if (obj.spec.template.spec.restartPolicy !== "Never") throw new Error("Job: restartPolicy is not Never");
    }
  }
  return docs.length;
}

// Broken copies: each must fail the check, with the named part of the message.
const FAULTS = [
  ["replicas of the wrong type", "Deployment", (o) => (o.spec.replicas = "two"), "replicas"],
  ["a container without a name", "Deployment", (o) => delete o.spec.template.spec.containers[0].name, "name"],
  ["liveness on another path", "Deployment", (o) => (agentOf(o).livenessProbe.httpGet.path = "/readyz"), "liveness"],
  ["no readiness probe", "Job", (o) => delete agentOf(o).readinessProbe, "readiness"],
  ["probes on another port", "Deployment", (o) => (agentOf(o).ports[0].containerPort = 8080), "liveness port"],
  ["scrape port not the agent's", "Job", (o) => (o.spec.template.metadata.annotations["prometheus.io/port"] = "9090"), "prometheus.io/port"],
  ["no drain on SIGTERM", "ConfigMap", (o) => delete o.data.RUNNER_DRAIN_ON_SIGTERM, "RUNNER_DRAIN_ON_SIGTERM"],
  ["grace period shorter than the drain", "ConfigMap", (o) => (o.data.RUNNER_DRAIN_TIMEOUT = "15m"), "terminationGracePeriodSeconds"],
  ["grace period without the shutdown", "Deployment", (o) => (o.spec.template.spec.terminationGracePeriodSeconds = 600), "terminationGracePeriodSeconds"],
  ["root agent", "Deployment", (o) => (agentOf(o).securityContext.runAsUser = 0), "root"],
  ["a shared state directory", "Job", (o) => (envOf(o).find((e) => e.name === "RUNNER_STATE_DIR").value = "/var/lib/pellora/state"), "per pod"],
  ["a missing ConfigMap", "Deployment", (o) => (agentOf(o).envFrom[0].configMapRef.name = "other"), "ConfigMap other"],
  ["no memory limit", "Deployment", (o) => delete agentOf(o).resources.limits, "memory"],
  ["a one-job agent that polls on", "Job", (o) => (envOf(o).find((e) => e.name === "RUNNER_EPHEMERAL").value = "0"), "RUNNER_EPHEMERAL"],
];
const agentOf = (o) => o.spec.template.spec.containers.find((c) => c.name === "agent");
const envOf = (o) => agentOf(o).env;

async function faults(dir) {
  const docs = load(dir);
  const tmp = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "pellora-manifests-"));
  let bad = 0;
  try {
    for (const [what, kind, mutate, message] of FAULTS) {
      for (const f of fs.readdirSync(tmp)) fs.unlinkSync(path.join(tmp, f));
      docs.forEach((d, i) => {
        const o = structuredClone(d.obj);
        if (o.kind === kind) mutate(o);
        fs.writeFileSync(path.join(tmp, `${i}.yaml`), YAML.stringify(o));
      });
      let err = null;
      try {
        await check(tmp);
      } catch (e) {
        err = e.message;
      }
      const ok = err !== null && err.includes(message);
      if (!ok) bad++;
      console.log(`${ok ? "rejected" : "FAIL: accepted or wrong reason"}: ${what}${err ? ` (${err})` : ""}`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return bad;
}

function local(dir, args) {
  const o = Object.fromEntries(args.map((a) => [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)]));
  // Podman 4.3 plays no Job: the one-job agent is its pod template as a Pod.
  const workload = o.workload === "job" ? "Job" : "Deployment";
  const docs = load(dir)
    .map((d) => structuredClone(d.obj))
    .filter((d) => !["Deployment", "Job"].includes(d.kind) || d.kind === workload);
  const rename = (n) => `${n}-${o.suffix}`;
  const out = [];
  for (let d of docs) {
    if (d.kind === "Job") {
      const t = d.spec.template;
      d = { apiVersion: "v1", kind: "Pod", metadata: { ...t.metadata, name: d.metadata.generateName.replace(/-$/, "") }, spec: t.spec };
    }
    d.metadata.name = rename(d.metadata.name);
    if (d.kind === "ConfigMap") {
      d.data.CONTROLPLANE_URL = o.url;
      d.data.RUNNER_DRAIN_TIMEOUT = o.drain;
    }
    if (d.kind === "Secret") {
      // Podman 4.3 reads a secretRef from a Podman secret holding a JSON object of the values in
      // base64; a Secret in the played file is not made into one.
      const data = { ...d.stringData, RUNNER_CONTROLPLANE_TOKEN: o.token };
      const b64 = Object.fromEntries(Object.entries(data).map(([k, v]) => [k, Buffer.from(v).toString("base64")]));
      fs.writeFileSync(o.secret, JSON.stringify(b64), { mode: 0o600 });
      continue;
    }
    if (d.kind === "Deployment") d.spec.replicas = 1;
    if (d.kind === "Deployment" || d.kind === "Pod") adaptPod(d.kind === "Pod" ? d : d.spec.template, o, rename);
    out.push(YAML.stringify(d));
  }
  process.stdout.write(out.join("---\n"));
}

function adaptPod(tmpl, o, rename) {
  const pod = tmpl.spec;
  pod.securityContext.supplementalGroups = [parseInt(o.gid)];
  // The test makes the shared directory itself: Podman 4.3 races removing a finished init
  // container ("cannot remove container ... as it is running").
  delete pod.initContainers;
  for (const c of pod.containers) c.image = o.image;
  const agent = pod.containers.find((c) => c.name === "agent");
  for (const f of agent.envFrom) (f.configMapRef ?? f.secretRef).name = rename((f.configMapRef ?? f.secretRef).name);
  for (const e of agent.env) if (e.name === "RUNNER_PORT") e.value = o.port;
  for (const kv of o.extraenv ? o.extraenv.split(",") : []) {
    agent.env.push({ name: kv.slice(0, kv.indexOf(":")), value: kv.slice(kv.indexOf(":") + 1) });
  }
  // On the host's network (devcp listens on its loopback) a pod maps no ports.
  delete agent.ports;
  agent.livenessProbe.httpGet.port = parseInt(o.port);
  agent.readinessProbe.httpGet.port = parseInt(o.port);
  tmpl.metadata.annotations["prometheus.io/port"] = o.port;
  for (const v of pod.volumes) {
    if (v.name === "engine-socket") v.hostPath.path = o.socket;
    if (v.name === "shared-tmp") v.hostPath.path = o.tmp;
  }
  for (const m of agent.volumeMounts ?? []) if (m.name === "shared-tmp") m.mountPath = o.tmp;
  agent.env.push({ name: "TMPDIR", value: o.tmp });
}

const [cmd, dir, ...rest] = process.argv.slice(2);
try {
  if (cmd === "check") console.log(`manifests: ${await check(dir)} documents pass`);
  else if (cmd === "faults") process.exitCode = (await faults(dir)) ? 1 : 0;
  else if (cmd === "local") local(dir, rest);
  else {
    console.error("usage: node manifests.mjs check|faults|local DIR ...");
    process.exitCode = 2;
  }
} catch (e) {
  console.error(`FAIL: ${e.message}`);
  process.exitCode = 1;
}
