#!/usr/bin/env python3
"""Runs scripts/demo headless on the tests' build and reads what it printed.

The demo makes its packages with ravelkit-pack, serves its published runtime
on a loopback port and runs, in a throwaway home inside a private mount
namespace: the offline package's first install, its second start and the
online package's first install. A clean demo prints no error line but the
few that docs/vendors.md ("What a successful run prints") calls expected,
each only in the runs that it names, and leaves no launch properties file
behind (the updater deletes it once read, the application the copy it gets).

The work folder (RAVEL_BUILD/demo-test) is kept between runs: the demo keeps
its runtime, its key and the runtime it published there while they are
current.
"""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

BUILD = Path(os.environ["RAVEL_BUILD"])
SOURCE = Path(os.environ["RAVEL_SOURCE"])
WORK = BUILD / "demo-test"
HOME = WORK / "home"
MASTER = HOME / ".Ravelkit" / "Ravelkit-Demo"
ONLINE_MASTER = HOME / ".Ravelkit" / "Ravelkit-DemoOnline"

RUN_TITLES = {
    1: "demo: 1. Demo.bin, first install",
    2: "demo: 2. Demo.bin, second start",
    3: "demo: 3. DemoOnline.bin, first install",
}

# What reads as trouble in a line, wherever it comes from: the launcher, curl,
# the JVM (-Xshare:dump), the Java updater and application, the script.
ALARMING = re.compile(r"curl_easy_perform\(\) failed|Error|ERROR|Exception|WARNING|[Ww]arning|[Ff]ailed|"
                      r"[Uu]nable|[Rr]efus|[Cc]annot|not found|No such file|Traceback")

# The alarming lines a successful demo prints (docs/vendors.md), by the runs
# that print them exactly once; any other run must not print them.
EXPECTED = {
    "Error setting unpack200 to executable!": {1, 3},  # the runtime is looked up before it is unpacked
    "JRE LSO file does not exist": {1, 2, 3},  # the updater stored no JVM options
    "[JREDownload] Failed to pick up any existing system JRE, will download": {3},
}

# The road each run takes, as lines that must appear in this order.
ROADS = {
    1: ["[Extractor] OFFLINE wrapper: App version is 00000000001",
        "[Extractor] We want to query the JRE version to enable proxy detection.",
        "[HttpDownloader] Done download",
        "[Extractor] Offline installer - no need to download JRE, will extract",
        "Error setting unpack200 to executable!",
        "[Extractor] Regenerating jsa...",
        "[Extractor] Will now run latest GU Ravelkit-Ravelkit-00000000001-complete",
        "JRE LSO file does not exist",
        f"[DemoUpdater]   qvstat_app_dir = {MASTER}/Ravelkit-Ravelkit-00000000001-complete",
        "[DemoUpdater]   qvstat_jre_name = demojre",
        f"[DemoUpdater] Starting {MASTER}/Ravelkit-demojre-00000000017-complete/bin/java -cp "
        f"{MASTER}/Ravelkit-Demo-00000000001-complete/classes DemoApp"],
    2: ["[Extractor] Latest App version is newer or same as our version so will just run",
        "[Extractor] Running without extraction now",
        "JRE LSO file does not exist",
        "[DemoUpdater]   qvdyna_greeting = Hello from the Params block",
        "[DemoUpdater] Starting "],
    3: ["[Extractor] ONLINE wrapper: No App embedded, GU will download and run",
        "[JRESearch] JRE does not exist or does not have unpack200",
        "[JREDownload] Failed to pick up any existing system JRE, will download",
        "[JREDownload] JRE Version is 00000000017",
        "[JREDownload] JRE Downloaded OK, will extract",
        "Error setting unpack200 to executable!",
        "[JREDownload] Downloaded JRE is now ready.",
        "JRE LSO file does not exist",
        f"[DemoUpdater]   qvstat_app_dir = {ONLINE_MASTER}/Ravelkit-Ravelkit-00000000001-complete",
        "[DemoUpdater] No version folder of the application"],
}

# The update server's answers: the offline install asks for the version file,
# the online one for the version file and the archive.
SERVED = ["demo:   200 GET /Ravelkit-demojre-version.txt HTTP/1.1",
          "demo:   200 GET /Ravelkit-demojre-version.txt HTTP/1.1",
          "demo:   200 GET /Ravelkit-demojre-00000000017-archive.p2.l2 HTTP/1.1"]

failures = []


def fail(message):
    failures.append(message)


def message_of(line):
    """A line without the log's "+<ms>" column."""
    return re.sub(r"^\+\d+\s+", "", line).strip()


def split_runs(lines):
    """The lines of each numbered run, and those outside the runs."""
    runs = {0: []}
    current = 0
    for line in lines:
        for number, title in RUN_TITLES.items():
            if line.startswith(title):
                current = number
                runs[current] = []
        if line.startswith("demo: the update server answered:"):
            current = 0
        runs[current].append(line)
    return runs


def check_alarming_lines(runs):
    for number, lines in runs.items():
        seen = {}
        for line in lines:
            text = message_of(line)
            if "ASSEMBLY_EXCEPTION" in text:  # a file of the runtime's legal folder
                continue
            if text in EXPECTED:
                seen[text] = seen.get(text, 0) + 1
            elif ALARMING.search(text):
                fail(f"run {number}: alarming line: {line}")
        for text, where in EXPECTED.items():
            wanted = 1 if number in where else 0
            if seen.get(text, 0) != wanted:
                fail(f"run {number}: '{text}' printed {seen.get(text, 0)} times, expected {wanted}")


def check_roads(runs):
    for number, road in ROADS.items():
        texts = [message_of(line) for line in runs.get(number, [])]
        at = 0
        for wanted in road:
            while at < len(texts) and not texts[at].startswith(wanted):
                at += 1
            if at == len(texts):
                fail(f"run {number}: missing (in this order): {wanted}")
                break
            at += 1


def check_served(lines):
    served = [line for line in lines if re.match(r"demo:   \d+ ", line)]
    if served != SERVED:
        fail("the update server answered:\n  " + "\n  ".join(served) + "\nexpected:\n  " + "\n  ".join(SERVED))


def app_copies():
    """The copies of the launch properties that the demo's updater hands the application (java.io.tmpdir)."""
    return set(Path("/tmp").glob("DemoLaunchProperties-*"))


def check_leftovers(copies_before):
    left = sorted(str(p) for p in app_copies() - copies_before)
    if left:
        fail("launch properties copies the application did not delete: " + ", ".join(left))
    for master in (MASTER, ONLINE_MASTER):
        left = sorted(str(p) for p in master.glob("*/QVLaunchProperties-*"))
        if left:
            fail("launch properties files the updater did not delete: " + ", ".join(left))
    for shot in ("updater.png", "application.png"):
        if not (WORK / "screenshots" / shot).is_file():
            fail(f"no screenshot {shot}: the window did not come up")


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "RAVELKIT_DEMO_SCREENSHOTS")}
    env["RAVELKIT_DEMO_CLOSE_AFTER_MS"] = "200"
    start = time.monotonic()
    copies_before = app_copies()
    demo = subprocess.Popen([str(SOURCE / "scripts/demo"), "--build-dir", str(BUILD), "--work", str(WORK)],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        raw, _ = demo.communicate(timeout=540)
    except subprocess.TimeoutExpired:
        # Terminated, the script still stops its server and Xvfb.
        demo.terminate()
        raw, _ = demo.communicate(timeout=60)
        fail("scripts/demo did not end within 540 s")
    output = raw.decode("utf-8", "replace")
    WORK.mkdir(parents=True, exist_ok=True)
    (WORK / "output.txt").write_text(output)
    print(f"scripts/demo ended with {demo.returncode} after {time.monotonic() - start:.0f} s; "
          f"its output is in {WORK / 'output.txt'}")
    if demo.returncode != 0:
        fail(f"scripts/demo ended with exit code {demo.returncode}")
    lines = output.splitlines()
    runs = split_runs(lines)
    for number, title in RUN_TITLES.items():
        if number not in runs:
            fail(f"no run began with '{title}'")
    check_alarming_lines(runs)
    check_roads(runs)
    check_served(lines)
    check_leftovers(copies_before)
    for message in failures:
        print("FAILED: " + message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
