"""Running a table of scenarios with a few QEMU at a time, and the summary
both runners print."""

import concurrent.futures
import re
import sys
import time
from dataclasses import dataclass


@dataclass
class ScenarioReport:
    """One scenario's verdict: what was run, what failed, how long it took,
    and the boots it observed (harness boots, or firmware runs)."""

    scenario: object
    boots: list
    failures: list
    seconds: float
    files: object = None  # where its consoles and captures are, named when it fails


def choose(table, patterns, label):
    """The scenarios whose names match any of the patterns (all without)."""
    chosen = [
        scenario for scenario in table if not patterns or any(re.search(pattern, scenario.name) for pattern in patterns)
    ]
    if not chosen:
        print("%s: no scenario matches %s" % (label, patterns), file=sys.stderr)
    return chosen


def run_scenarios(label, chosen, run_one, describe, jobs, name_width):
    """Runs run_one(scenario) for each, jobs at a time; a report carries
    scenario, failures and seconds. Returns the exit status."""
    started = time.monotonic()
    reports = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, scenario) for scenario in chosen]
        for future in concurrent.futures.as_completed(futures):
            report = future.result()
            reports.append(report)
            state = "PASS" if not report.failures else "FAIL"
            print(
                "%s %-*s %5.1fs  %s" % (state, name_width, report.scenario.name, report.seconds, describe(report)),
                flush=True,
            )
            for failure in report.failures:
                print("     - " + failure, flush=True)
            if report.failures and report.files is not None:
                print("     logs: %s" % report.files, flush=True)
    failed = [report for report in reports if report.failures]
    total = time.monotonic() - started
    if failed:
        print(
            "%s: FAILED %d of %d scenario(s) in %.0f s: %s"
            % (label, len(failed), len(reports), total, ", ".join(report.scenario.name for report in failed)),
            file=sys.stderr,
        )
        return 1
    print("%s: all %d scenario(s) passed in %.0f s" % (label, len(reports), total))
    return 0
