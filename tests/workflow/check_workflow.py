"""Checks the CI workflow for what can be checked without running it: that it
builds with the README's own test command, with the rights those tests
need, keeps the release, the test kit and SHA256SUMS.txt, and that the Windows
jobs check the kit, unpack it where this machine's kit check does and run
it, with every action pinned to a full commit SHA named by its version, and
no secret used. It reads the parsed YAML, and the text only for the
comments that name each pin's version, which YAML drops.

    check_workflow.py WORKFLOW README KIT_CHECK_SCRIPT KIT_README
"""
import re
import sys
import unicodedata

import yaml

workflow_path, readme_path, kit_check_path, kit_readme_path = sys.argv[1:5]
text = open(workflow_path, encoding="utf-8").read()
workflow = yaml.safe_load(text)
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def steps_of(job):
    return workflow["jobs"][job]["steps"]


def runs(job):
    return [step.get("run", "") for step in steps_of(job)]


def uses(job):
    return [step["uses"] for step in steps_of(job) if "uses" in step]


# The README gives the test command as the indented line after "Run every test:".
readme = open(readme_path, encoding="utf-8").read()
command = re.search(r"Run every test:\n\n    (.+)\n", readme).group(1).strip()

# YAML 1.1 reads the key "on" as true.
triggers = workflow.get("on", workflow.get(True))
check(isinstance(triggers, dict) and "push" in triggers, "the workflow runs on every push")

build = workflow["jobs"]["build"]
check(build.get("container", {}).get("image") == "debian:12", "the build job runs in a Debian 12 container")
options = build.get("container", {}).get("options", "")
# The flush order is checked inside the test program: nothing traces.
check("SYS_PTRACE" not in options, "the container is given no right to trace")
check("SYS_ADMIN" in options and "apparmor=unconfined" in options, "the container may mount (the full-disk case)")
check(any(line.strip() == command for run in runs("build") for line in run.splitlines()),
      f"the build job runs the README's test command, {command}")
kept = [step for step in steps_of("build") if step.get("uses", "").startswith("actions/upload-artifact@")]
kept_paths = " ".join(step.get("with", {}).get("path", "") for step in kept)
for artifact in ("-win64.zip", "-win64-tests.zip", "SHA256SUMS.txt"):
    check(artifact in kept_paths, f"the build job keeps {artifact}")

windows = workflow["jobs"]["windows"]
check(windows.get("needs") == "build", "the Windows jobs test what the build job made")
runners = str(windows.get("strategy", {}).get("matrix", {}).get("runner", ""))
# fromJSON(private && '[...]' || '[...]'): the ARM runner only in the list
# for a public repository.
lists = re.findall(r"'(\[[^']*\])'", runners)
check("github.event.repository.private" in runners and len(lists) == 2,
      "the runners depend on whether the repository is public")
if len(lists) == 2:
    private, public = (set(re.findall(r'"([^"]+)"', each)) for each in lists)
    check(private == {"windows-2022", "windows-2025"}, "a private repository runs the x64 Windows Server runners")
    check(public == {"windows-2022", "windows-2025", "windows-11-arm"},
          "a public repository runs Windows 11 on ARM as well")
windows_runs = "\n".join(runs("windows"))
check("SHA256SUMS.txt" in windows_runs and "Get-FileHash" in windows_runs, "the Windows jobs check the kit's SHA-256")
check("run-tests.cmd" in windows_runs, "the Windows jobs run run-tests.cmd")
check("PELLNOR_FULL_DISK" in windows_runs, "the Windows jobs give the full-disk case a virtual disk")
for fs in ("fat32", "exfat"):
    check(f"fs = '{fs}'" in windows_runs, f"the Windows jobs attach a {fs} disk for the saving cases")
check("New-SmbShare" in windows_runs, "the Windows jobs share a folder for the saving cases")
kit_readme = open(kit_readme_path, encoding="utf-8").read()
for variable in ("PELLNOR_FULL_DISK", "PELLNOR_SAVE_FOLDERS"):
    check(variable in windows_runs and variable in kit_readme, f"README-tests.txt names {variable}, which the jobs set")
# In this order: fetch, check the hashes, unpack, run, keep the results.
def first_step(job, found):
    return next((i for i, step in enumerate(steps_of(job)) if found(step)), None)


order = [
    first_step("windows", lambda step: step.get("uses", "").startswith("actions/download-artifact@")),
    first_step("windows", lambda step: "Get-FileHash" in step.get("run", "")),
    first_step("windows", lambda step: "Expand-Archive" in step.get("run", "")),
    first_step("windows", lambda step: "run-tests.cmd" in step.get("run", "")),
    first_step("windows", lambda step: "results" in str(step.get("with", {}).get("path", ""))),
]
check(None not in order and order == sorted(order),
      "the Windows jobs fetch, check, unpack and run the kit, then keep its results, in that order")
results = [step for step in steps_of("windows") if "results" in str(step.get("with", {}).get("path", ""))]
check(any(step.get("if") == "always()" for step in results), "the test results are kept even when a test failed")


def traits(name):
    return (" " in name, any(ord(c) > 127 and unicodedata.category(c).startswith("L") for c in name))


unpacked = re.search(r"Join-Path \$env:RUNNER_TEMP '([^']+)'\s*\n\s*\$kit", windows_runs)
here = re.search(r'^folder="\$work/([^"]+)"', open(kit_check_path, encoding="utf-8").read(), re.M)
check(unpacked is not None and here is not None and traits(unpacked.group(1)) == traits(here.group(1)) == (True, True),
      "the kit is unpacked into a folder whose name has a space and a letter outside ASCII, as here")

pinned = re.compile(r"^[\w.-]+/[\w.-]+@[0-9a-f]{40}$")
for action in uses("build") + uses("windows"):
    check(pinned.match(action) is not None, f"{action} is pinned to a full commit SHA")
    named = re.search(re.escape(action) + r"\s+#\s*v\d+\.\d+\.\d+\s*$", text, re.M)
    check(named is not None, f"{action} names its version in a comment")
check("secrets." not in text, "the workflow uses no secret")

if failures:
    sys.exit(f"{len(failures)} workflow check(s) failed")
