#!/usr/bin/env python3
"""The allocation-failure sweep: representative command lines and scripts
run once to learn which pool and page allocations they make, then once per
allocation with that allocation failing (--fail-alloc N), and from sampled
points on with every later allocation failing (--fail-alloc-after N).

Every run must end by itself: a crash (a signal, a sanitizer report), a hang
(no end within the time limit) or pool memory left after teardown (the leak
report of --leak-check) is a failure. A run may absorb the failure (same
output, same status) or report it (an error status or other output); the
summary counts both.

    AllocSweep.py UEFI_SHELL [--efi DIR] [--full] [--only NAME] [--jobs N]

Sampling: a scenario whose shell makes more than --budget allocations
(default 300) has every k-th one failed, k = ceil(count / budget), starting
at the first, and --fail-alloc-after is tried at --after-budget (default 40)
evenly spaced points. --full fails every allocation and tries every point;
that takes long (see README.md). A scenario whose commands are not
registered in this build is skipped and said so.
"""
import argparse
import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

# name, files to create (name -> text), shell arguments after the options.
SCENARIOS = [
    ("echo-variables", {}, ["fs0:\\s.nsh"], {"s.nsh": "echo %greeting% world %undefined% %lasterror%\r\necho ^%greeting^%\r\n"}),
    ("redirect-file", {"a.txt": "alpha\r\n"}, ["fs0:\\s.nsh"],
     {"s.nsh": "fs0:\r\necho one > out.txt\r\necho two >> out.txt\r\necho three >a out8.txt\r\ntype out.txt\r\n"}),
    ("redirect-variable", {}, ["fs0:\\s.nsh"],
     {"s.nsh": "fs0:\r\necho captured >v held\r\necho %held%\r\necho more >>v held\r\n"}),
    ("pipe", {"a.txt": "line one\r\nline two\r\n"}, ["fs0:\\s.nsh"],
     {"s.nsh": "fs0:\r\ntype a.txt | t-read\r\necho piped | t-args x\r\n"}),
    ("script-flow", {}, ["fs0:\\s.nsh", "first", "second"],
     {"s.nsh": "for %a in x y z\r\n  if %a == y then\r\n    echo at %a %1\r\n  else\r\n    echo %a\r\n  endif\r\n"
               "endfor\r\nfor %b run (1 3)\r\n  echo run %b\r\nendfor\r\ngoto done\r\necho skipped\r\n:done\r\n"
               "shift\r\necho %1\r\nexit /b 3\r\n"}),
    ("alias", {}, ["fs0:\\s.nsh"],
     {"s.nsh": "alias say echo\r\nsay through an alias\r\nalias\r\nalias -d say\r\n"}),
    ("type-files", {"a.txt": "ascii text\r\n", "u.txt": "\ufeffunicode text\r\n"}, ["fs0:\\s.nsh"],
     {"s.nsh": "fs0:\r\ntype a.txt u.txt\r\ntype -a u.txt\r\ntouch a.txt\r\n"}),
    ("file-commands", {"a.txt": "copy me\r\n"}, ["fs0:\\s.nsh"],
     {"s.nsh": "fs0:\r\nmkdir d1 d2\r\ncp a.txt d1\r\ncp -r d1 d3\r\nls -r\r\nmv d2 d4\r\nrm -q d1\r\nls\r\n"}),
    ("map-paths", {}, ["fs0:\\s.nsh"], {"s.nsh": "map\r\nmap -r\r\nfs0:\r\ncd \\\r\n"}),
    ("image", {}, ["fs0:\\TestApp.efi", "arg one"], {}),
]


def machine_text(directory):
    return ("[console]\n[clock]\nmode = virtual\n[filesystem]\npath = %s\n"
            "[test-commands]\nnames = t-args, t-read\n"
            "[variables]\nset = greeting,shell,bs,hello\n") % directory


def prepare(work, scenario, efi):
    name, files, args, scripts = scenario
    os.makedirs(work, exist_ok=True)
    for file, text in list(files.items()) + list(scripts.items()):
        data = text.encode("utf-16-le") if text.startswith("\ufeff") else text.encode("latin-1")
        with open(os.path.join(work, file), "wb") as f:
            f.write(data)
    if name == "image":
        source = os.path.join(efi or "", "TestApp.efi")
        if not efi or not os.path.exists(source):
            return False
        shutil.copy(source, os.path.join(work, "TestApp.efi"))
    with open(os.path.join(work, "machine.txt"), "w") as f:
        f.write(machine_text(work))
    return True


def run(shell, work, args, extra, timeout):
    command = [shell, "--machine", os.path.join(work, "machine.txt"), "--console", "plain", "--clock", "virtual",
               "--leak-check"] + extra + ["--", "-nostartup", "-noversion", "-nomap", "-exit"] + args
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    try:
        p = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")


def judge(result):
    """None for an acceptable run, else why it failed."""
    if result is None:
        return "hang"
    code, _out, err = result
    if code < 0:
        return "signal %d" % -code
    if SANITIZER.search(err):
        return "sanitizer report"
    if code == 124 or "leak report:" in err:
        return "pool memory left"
    return None


def sweep(shell, scenario, efi, options, pool):
    name, _files, args, _scripts = scenario
    with tempfile.TemporaryDirectory(prefix="alloc-sweep-") as root:
        base = os.path.join(root, "base")
        if not prepare(base, scenario, efi):
            return name, "skipped (no TestApp.efi)", 0, []
        counts = os.path.join(root, "allocations")
        reference = run(shell, base, args, ["--allocations", counts], options.timeout)
        problem = judge(reference)
        if problem:
            return name, "reference run failed: " + problem, 0, [("reference", problem, reference)]
        if "is not recognized as an internal or external command" in reference[1]:
            return name, "skipped (a command is not registered)", 0, []
        with open(counts) as f:
            first, last = (int(x) for x in f.read().split())
        total = last - first + 1
        stride = 1 if options.full else max(1, math.ceil(total / options.budget))
        points = list(range(first, last + 1, stride))
        after_count = total if options.full else min(total, options.after_budget)
        after = sorted({first + (i * total) // after_count for i in range(after_count)})
        jobs = [("--fail-alloc", n) for n in points] + [("--fail-alloc-after", n) for n in after]

        def one(job):
            flag, n = job
            work = os.path.join(root, "%s-%d" % (flag.strip("-"), n))
            shutil.copytree(base, work)
            with open(os.path.join(work, "machine.txt"), "w") as f:
                f.write(machine_text(work))
            result = run(shell, work, args, [flag, str(n)], options.timeout)
            problem = judge(result)
            absorbed = result is not None and result[:2] == reference[:2]
            shutil.rmtree(work, ignore_errors=True)
            return job, problem, absorbed, result

        failures, absorbed = [], 0
        for job, problem, same, result in pool.map(one, jobs):
            if problem:
                failures.append(("%s %d" % job, problem, result))
            absorbed += same
        note = "%d allocations, stride %d: %d runs, %d absorbed, %d reported" % (
            total, stride, len(jobs), absorbed, len(jobs) - absorbed - len(failures))
        return name, note, len(jobs), failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shell")
    parser.add_argument("--efi", default="")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--only", action="append")
    parser.add_argument("--budget", type=int, default=300)
    parser.add_argument("--after-budget", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=float, default=20)
    options = parser.parse_args()
    shell = os.path.abspath(options.shell)
    runs, failed = 0, []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for scenario in SCENARIOS:
            if options.only and scenario[0] not in options.only:
                continue
            name, note, count, failures = sweep(shell, scenario, options.efi, options, pool)
            runs += count
            print("%-18s %s" % (name, note), flush=True)
            for job, problem, result in failures[:5]:
                print("  FAILED %s: %s" % (job, problem))
                if result is not None:
                    print("    " + "\n    ".join(result[2].splitlines()[-12:]))
            failed += failures
    print("%d runs, %d failed" % (runs, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
