#!/usr/bin/env python3
"""Checks of the installed files that need no container: the macOS property lists, the man page
against the agent's flags and variables, the Homebrew formula and the service helper.

usage: check_files.py CASE SOURCE_DIR BUILD_DIR AGENT VERSION LAUNCHD_LABEL BUNDLE_ID APP_DIR
CASE: plists | manpage | formula | helper | install
"""
import os
import plistlib
import re
import signal
import subprocess
import sys
import tempfile
import time

case, src, build, agent, version, label, bundle_id, app_dir = sys.argv[1:9]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def plists():
    with open(os.path.join(build, "packaging", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    for key, want in [
        ("CFBundleIdentifier", bundle_id),
        ("CFBundleShortVersionString", version),
        ("CFBundleVersion", version),
        ("CFBundleExecutable", "pellora-agent"),
        ("CFBundlePackageType", "APPL"),
        ("CFBundleName", "Pellora Agent"),
        ("LSUIElement", True),
    ]:
        check(info.get(key) == want, f"Info.plist {key} = {info.get(key)!r}, want {want!r}")

    # The tray's quit removes ~/Library/LaunchAgents/LABEL.plist with the job LABEL: file name and
    # Label must both be the build's launchd label.
    with open(os.path.join(build, "packaging", label + ".plist"), "rb") as f:
        job = plistlib.load(f)
    check(job.get("Label") == label, f"login item Label = {job.get('Label')!r}, want {label!r}")
    args = job.get("ProgramArguments") or []
    exe = f"{app_dir}/Pellora Agent.app/Contents/MacOS/pellora-agent"
    check(args == [exe], f"login item ProgramArguments = {args!r}, want [{exe!r}]")
    # The app-bundle test of the entry point recognises this path.
    check(".app/Contents/MacOS/" in exe, "login item does not start the bundle's executable")
    check(job.get("RunAtLoad") is True, "login item does not run at load")
    check(job.get("KeepAlive") == {"SuccessfulExit": False},
          f"login item KeepAlive = {job.get('KeepAlive')!r}: a quit (status 0) must not restart the tray")
    check(job.get("LimitLoadToSessionType") == "Aqua", "login item is not limited to the graphical session")


def manpage():
    with open(os.path.join(src, "packaging", "pellora-agent.1")) as f:
        text = re.sub(r"\\f[BIRP]", "", f.read()).replace("\\-", "-")
    # Every flag the agent's usage lists.
    usage = subprocess.run([agent, "-h"], capture_output=True, text=True, timeout=30)
    check(usage.returncode == 0, f"pellora-agent -h exited {usage.returncode}")
    flags = re.findall(r"^  (-[a-z][a-z-]*)", usage.stdout + usage.stderr, re.M)
    check(len(flags) >= 1, "no flags found in the usage text")
    for fl in flags:
        check(re.search(r"^\.B " + re.escape(fl) + r"$", text, re.M), f"man page lacks the flag {fl}")
    # Every variable the configuration loaders read.
    sources = [
        "src/runner/core/config.cc",
        "src/runner/container/runtime.cc",
        "src/runner/signals/credentials.cc",
        "src/runner/signals/pubsub_client.cc",
        "src/agent/desktop/state_store.cc",
        "src/agent/desktop/control_plane_targets.cc",
        "src/agent/entry.cc",
    ]
    names = set()
    for s in sources:
        with open(os.path.join(src, s)) as f:
            names |= set(re.findall(r'"((?:[A-Z][A-Z0-9]*_)+[A-Z0-9]+|PORT)"', f.read()))
    check(len(names) > 30, f"only {len(names)} variables found in the sources")
    for n in sorted(names):
        check(re.search(r"(?<![A-Z0-9_])" + re.escape(n) + r"(?![A-Z0-9_])", text), f"man page lacks the variable {n}")


def formula():
    path = os.path.join(src, "Formula", "pellora-agent.rb")
    r = subprocess.run(["ruby", "-c", path], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and "Syntax OK" in r.stdout, f"ruby -c: {r.stdout}{r.stderr}")
    with open(path) as f:
        text = f.read()
    m = re.search(r'^\s*version "([^"]+)"', text, re.M)
    check(m and m.group(1) == version, f"formula version {m and m.group(1)!r}, want {version!r}")
    check(f"pellora-agent-{version}.tar.gz" in text, "formula url does not name the version")
    # The brew service drains through the helper, as the systemd unit does through ExecStop.
    check("pellora-agent-service\", \"run\"" in text, "the brew service does not run the service helper")


def helper():
    with open(os.path.join(src, "packaging", "pellora-agent-service.in")) as f:
        script = f.read()
    secret = "tok-" + "9" * 24
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "agent")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho \"fake agent $*\"\n")
        os.chmod(fake, 0o755)
        helper_path = os.path.join(tmp, "pellora-agent-service")
        with open(helper_path, "w") as f:
            f.write(script.replace("@PELLORA_AGENT_BIN@", fake))
        os.chmod(helper_path, 0o755)
        saved = os.path.join(tmp, "state.json")
        with open(saved, "w") as f:
            f.write("{}")
        empty = os.path.join(tmp, "empty.json")
        open(empty, "w").close()
        url = "http://127.0.0.1:9"
        # (environment, configured?)
        cases = [
            ({}, False),
            ({"CONTROLPLANE_URL": url}, False),
            ({"CONTROLPLANE_URL": "  ", "RUNNER_CONTROLPLANE_TOKEN": secret}, False),
            ({"RUNNER_CONTROLPLANE_TOKEN": secret}, False),
            ({"CONTROLPLANE_URL": url, "RUNNER_CONTROLPLANE_TOKEN": " "}, False),
            ({"CONTROLPLANE_URL": url, "RUNNER_CONTROLPLANE_TOKEN": secret}, True),
            ({"CONTROLPLANE_URL": url, "RUNNER_JOIN_CODE": secret}, True),
            ({"CONTROLPLANE_URL": url, "AGENT_DESKTOP_STATE_PATH": saved}, True),
            ({"CONTROLPLANE_URL": url, "AGENT_DESKTOP_STATE_PATH": empty}, False),
            ({"CONTROLPLANE_URL": url, "AGENT_DESKTOP_STATE_PATH": os.path.join(tmp, "missing")}, False),
        ]
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for env, want in cases:
            r = subprocess.run([helper_path, "check"], env={**base, **env}, capture_output=True, text=True,
                               timeout=30)
            check((r.returncode == 0) == want, f"check with {sorted(env)}: status {r.returncode}")
            if not want:
                check("not configured" in r.stderr, f"check with {sorted(env)}: no reason given: {r.stderr!r}")
            check(secret not in r.stdout + r.stderr, f"check with {sorted(env)} printed the credential")

        # run: an unconfigured file ends cleanly (launchd keeps a job alive only after a failure);
        # a configured one runs the agent headless.
        envfile = os.path.join(tmp, "agent.env")
        with open(envfile, "w") as f:
            f.write("#CONTROLPLANE_URL=\n")
        r = subprocess.run([helper_path, "run", envfile], env=base, capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and "fake agent" not in r.stdout, f"run unconfigured: {r.returncode} {r.stdout!r}")
        with open(envfile, "w") as f:
            f.write(f"CONTROLPLANE_URL={url}\nRUNNER_CONTROLPLANE_TOKEN={secret}\n")
        r = subprocess.run([helper_path, "run", envfile], env=base, capture_output=True, text=True, timeout=30)
        check(r.returncode == 0 and "fake agent -headless" in r.stdout, f"run configured: {r.returncode} {r.stdout!r}")

        # launchd stops a job with SIGTERM: the helper turns it into the agent's drain (SIGQUIT)
        # and ends only once the agent has, with the agent's status.
        ready = os.path.join(tmp, "ready")
        drained = os.path.join(tmp, "drained")
        with open(fake, "w") as f:
            f.write(f"""#!/bin/sh
trap 'echo quit > {drained}; exit 0' QUIT
trap 'echo term > {drained}; exit 3' TERM
echo $$ > {ready}
while :; do sleep 0.05; done
""")
        p = subprocess.Popen([helper_path, "run", envfile], env=base, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if os.path.exists(ready) and os.path.getsize(ready) > 0:
                    break
                time.sleep(0.05)
            check(os.path.exists(ready), "the helper did not start the agent")
            p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                rc = None
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            if os.path.exists(ready):
                try:
                    os.kill(int(open(ready).read().strip() or 0), signal.SIGKILL)
                except (ValueError, ProcessLookupError):
                    pass
        got = open(drained).read().strip() if os.path.exists(drained) else ""
        check(got == "quit", f"the agent got {got or 'nothing'} instead of the drain signal")
        check(rc == 0, f"the helper ended with status {rc}, want the agent's 0")


def install():
    # A source build installs under any prefix, and the unit and helper name that prefix.
    with tempfile.TemporaryDirectory() as prefix:
        r = subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "agent"],
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0, f"cmake --install: {r.stdout}{r.stderr}")
        for f in ["bin/pellora-agent", "lib/systemd/system/pellora-agent.service",
                  "libexec/pellora-agent/pellora-agent-service", "share/pellora-agent/agent.env",
                  "share/man/man1/pellora-agent.1", "share/doc/pellora-agent/README.md"]:
            check(os.path.isfile(os.path.join(prefix, f)), f"{f} is not installed")
        with open(os.path.join(prefix, "lib/systemd/system/pellora-agent.service")) as f:
            unit = f.read()
        check(f"ExecStart={prefix}/bin/pellora-agent -headless\n" in unit, "the unit does not start the installed agent")
        check(f"ExecCondition={prefix}/libexec/pellora-agent/pellora-agent-service check\n" in unit,
              "the unit does not check with the installed helper")
        check("@" not in unit, "the unit has an unreplaced @VARIABLE@")
        # The stop limit covers the drain limit (RUNNER_DRAIN_TIMEOUT) and the 10 s shutdown.
        drain = re.search(r"^Environment=RUNNER_DRAIN_TIMEOUT=(\d+)s$", unit, re.M)
        stop = re.search(r"^TimeoutStopSec=(\d+)s$", unit, re.M)
        check(drain and stop and int(stop.group(1)) >= int(drain.group(1)) + 10,
              f"stop limit {stop and stop.group(1)} does not cover the drain limit {drain and drain.group(1)}")
        with open(os.path.join(prefix, "libexec/pellora-agent/pellora-agent-service")) as f:
            check(f"AGENT='{prefix}/bin/pellora-agent'" in f.read(), "the helper does not run the installed agent")
        check(os.access(os.path.join(prefix, "libexec/pellora-agent/pellora-agent-service"), os.X_OK),
              "the helper is not executable")


{"plists": plists, "manpage": manpage, "formula": formula, "helper": helper, "install": install}[case]()
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print(f"{case}: ok")
