"""setupsync-inspect's metrics and alert rules as Prometheus really sees
them, in two parts.

Scrape: Debian's prometheus-node-exporter, started here on the loopback
address with its textfile collector pointed at a temporary directory, is
scraped after a good run and after a failed one, both written there with
--output. Each scrape must carry the tool's metrics and
node_textfile_scrape_error 0, and promtool must accept the tool's output as
it stands.

Alerts: Debian's prometheus, started here with the shipped rules file as it
is, scrapes three more node_exporters: a machine whose records never agree
(a store that refuses the writes), one whose records agree, and one whose
efivarfs is missing. Before any run all are missing (pending); after a run
into each, the first has SetupSyncRecordsStuck firing, the second no alert
at all and the third SetupSyncInspectFailing pending, not firing; every
rule evaluates without error, and a run on the second machine that finds
no UEFI firmware leaves it silent still. Then every query of the fleet
dashboard must return series from these machines, over metric names the
tool writes, and its data source must be one Grafana's file provisioning
resolves. Last, the first machine's metrics are aged: it turns stale, and
neither the alert nor the dashboard counts it as stuck any more.

usage: python3 -m packaging.scrape_check INSPECTOR [--node-exporter PATH] [--promtool PATH]
                       [--prometheus PATH]"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m packaging.scrape_check")

import argparse
import datetime
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from common.model import LAYOUT_A, RECORD_GUIDS, SETUP, SETUP_SIZE, STORED_ATTRIBUTES

# Time-based authenticated write access: the store refuses every write the
# drivers make to such a record.
REFUSING_ATTRIBUTES = 0x27
SIGNATURE = 0x00A20F10
METRICS_FILE = "setupsync.prom"
RULES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setupsync.rules.yml")
DASHBOARD_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setupsync-fleet.json")
# How long the exporter may take to answer its first scrape: 200 tries of
# 50 ms, far more than it needs even on a busy machine.
READY_TRIES = 200
READY_PAUSE = 0.05
# Prometheus scrapes and evaluates the rules this often, in seconds.
CYCLE = 1
# The longest any one step of the alert check may take: Prometheus's start,
# a scrape and an evaluation take a few seconds.
STEP_LIMIT = 30


class CheckFailed(Exception):
    pass


def lay_tree(root, linked_option_enable, setup_attributes=STORED_ATTRIBUTES):
    """Both records usable, the linked option's selector saying on."""
    efivars = os.path.join(root, "sys/firmware/efi/efivars")
    os.makedirs(efivars)
    os.makedirs(os.path.join(root, "sys/bus/pci/devices"))
    setup = bytearray(SETUP_SIZE)
    setup[SETUP["LinkedOptionSelect"]] = 1
    setup[SETUP["LinkedOptionEnable"]] = linked_option_enable
    setup[SETUP["iGPUControl"]] = 0xFF
    amd = bytearray(LAYOUT_A.size)
    amd[LAYOUT_A.igpu] = 0x0F
    for name, data, attributes in (("Setup", setup, setup_attributes), ("AmdSetup", amd, STORED_ATTRIBUTES)):
        with open(os.path.join(efivars, "%s-%s" % (name, RECORD_GUIDS[name])), "wb") as out:
            out.write(struct.pack("<I", attributes) + bytes(data))
    with open(os.path.join(root, "cpuid-80000001-eax"), "w") as out:
        out.write("0x%08X\n" % SIGNATURE)


def lay_good_tree(root):
    """The linked option off while its selector says on: the next start
    copies it and restarts."""
    lay_tree(root, 0)


def lay_quiet_tree(root):
    """Records in agreement: no start changes anything."""
    lay_tree(root, 1)


def lay_stuck_tree(root):
    """The good tree's disagreement in a "Setup" the store will not
    rewrite: every start tries the copy again and never restarts."""
    lay_tree(root, 0, REFUSING_ATTRIBUTES)


def lay_broken_tree(root):
    """Started by UEFI, efivarfs missing: the inspector exits 3."""
    lay_tree(root, 0)
    for name in os.listdir(os.path.join(root, "sys/firmware/efi/efivars")):
        os.remove(os.path.join(root, "sys/firmware/efi/efivars", name))
    os.rmdir(os.path.join(root, "sys/firmware/efi/efivars"))


def lay_tree_without_efivarfs(root):
    """A machine not started by UEFI: the inspector exits 8."""
    os.makedirs(root)
    with open(os.path.join(root, "cpuid-80000001-eax"), "w") as out:
        out.write("0x%08X\n" % SIGNATURE)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def parse_samples(text):
    """{'name{labels}': value} from the text exposition format."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        samples[key] = float(value)
    return samples


def shown(value):
    return "%d" % value if value.is_integer() else "%g" % value


def scrape(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return parse_samples(response.read().decode())


def wait_ready(url, exporter, name="prometheus-node-exporter", read=scrape):
    for _ in range(READY_TRIES):
        if exporter.poll() is not None:
            raise CheckFailed("%s ended with status %d before serving" % (name, exporter.returncode))
        try:
            return read(url)
        except OSError:
            time.sleep(READY_PAUSE)
    raise CheckFailed("%s did not answer on %s" % (name, url))


def start_exporter(arguments, port, textfiles, log, collectors=()):
    """Only the textfile collector and the ones named: nothing else of
    this machine is read."""
    return subprocess.Popen(
        [
            arguments.node_exporter,
            "--web.listen-address=127.0.0.1:%d" % port,
            "--collector.disable-defaults",
            "--collector.textfile",
            "--collector.textfile.directory=" + textfiles,
        ]
        + ["--collector." + name for name in collectors],
        stdout=subprocess.DEVNULL,
        stderr=log,
    )


def stop(process):
    """By its own process id; killed when it does not end in 10 s."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def expect(samples, key, value, what):
    if key not in samples:
        raise CheckFailed("%s: no %s in the scrape" % (what, key))
    if samples[key] != value:
        raise CheckFailed("%s: %s is %g, not %g" % (what, key, samples[key], value))


def run_inspector(inspector, root, output, want_status):
    result = subprocess.run(
        [inspector, "--root", root, "--prometheus", "--output", output], capture_output=True, text=True, check=False
    )
    if result.returncode != want_status:
        raise CheckFailed("setupsync-inspect exited %d, not %d: %s" % (result.returncode, want_status, result.stderr))
    if result.stdout:
        raise CheckFailed("setupsync-inspect wrote to stdout despite --output: %r" % result.stdout[:200])
    if not os.path.isfile(output):
        raise CheckFailed("setupsync-inspect exited %d and left no %s" % (result.returncode, output))
    return result.stderr


def promtool_check(promtool, path):
    with open(path, "rb") as metrics:
        result = subprocess.run(
            [promtool, "check", "metrics"], stdin=metrics, capture_output=True, text=True, check=False
        )
    if result.returncode != 0:
        raise CheckFailed("promtool check metrics %s:\n%s%s" % (path, result.stdout, result.stderr))


def check(arguments, work):
    textfiles = os.path.join(work, "textfile")
    os.makedirs(textfiles)
    metrics = os.path.join(textfiles, METRICS_FILE)
    good_tree = os.path.join(work, "good")
    bare_tree = os.path.join(work, "bare")
    lay_good_tree(good_tree)
    lay_tree_without_efivarfs(bare_tree)
    file_label = 'file="%s"' % metrics

    port = free_loopback_port()
    url = "http://127.0.0.1:%d/metrics" % port
    with open(os.path.join(work, "exporter.log"), "w") as log:
        exporter = start_exporter(arguments, port, textfiles, log)
    try:
        before = wait_ready(url, exporter)
        expect(before, "node_textfile_scrape_error", 0, "before any run")
        if any(key.startswith("setupsync_") for key in before):
            raise CheckFailed("setupsync metrics before any run")

        run_inspector(arguments.inspector, good_tree, metrics, 0)
        promtool_check(arguments.promtool, metrics)
        good = scrape(url)
        expect(good, "node_textfile_scrape_error", 0, "good run")
        expect(good, "setupsync_inspect_success", 1, "good run")
        expect(good, "setupsync_inspect_exit_status", 0, "good run")
        expect(good, "setupsync_restart_pending", 1, "good run")
        expect(good, "setupsync_records_agree", 0, "good run")
        expect(good, 'setupsync_drivers_inert{reason=""}', 0, "good run")
        expect(good, "setupsync_applicable", 1, "good run")
        expect(good, "setupsync_records_converge", 1, "good run")
        expect(good, "setupsync_start_after_next_quiet", 1, "good run")
        if "node_textfile_mtime_seconds{%s}" % file_label not in good:
            raise CheckFailed("good run: the collector did not read %s" % metrics)
        good_shown = sorted(key for key in good if key.startswith("setupsync_"))

        error = run_inspector(arguments.inspector, bare_tree, metrics, 8)
        promtool_check(arguments.promtool, metrics)
        failed = scrape(url)
        expect(failed, "node_textfile_scrape_error", 0, "failed run")
        expect(failed, "setupsync_inspect_success", 0, "failed run")
        expect(failed, "setupsync_inspect_exit_status", 8, "failed run")
        # Not started by UEFI: no prediction, which the fleet tells from a
        # broken machine.
        expect(failed, "setupsync_applicable", 0, "failed run")
        build_info = [key for key in failed if key.startswith("setupsync_inspect_build_info{")]
        if len(build_info) != 1:
            raise CheckFailed("failed run: build_info series %s" % build_info)
        prediction = ("setupsync_restart_pending", "setupsync_records_agree", "setupsync_records_converge")
        left = [key for key in failed if key.startswith(prediction)]
        if left:
            raise CheckFailed("failed run: the good run's prediction is still scraped: %s" % left)
        if not failed.get("setupsync_inspect_last_run_timestamp_seconds", 0) >= good.get(
            "setupsync_inspect_last_run_timestamp_seconds", 0
        ):
            raise CheckFailed("failed run: the timestamp went back")
        failed_shown = sorted(key for key in failed if key.startswith("setupsync_"))

        # The check itself can see a collector error: a file it cannot parse.
        with open(os.path.join(textfiles, "broken.prom"), "w") as broken:
            broken.write("setupsync_not a number\n")
        expect(scrape(url), "node_textfile_scrape_error", 1, "broken file beside")
        os.remove(os.path.join(textfiles, "broken.prom"))
    finally:
        stop(exporter)

    print("good run (exit 0), scraped from prometheus-node-exporter on 127.0.0.1:%d:" % port)
    for key in good_shown:
        print("  %s %s" % (key, shown(good[key])))
    print("  node_textfile_scrape_error %g" % good["node_textfile_scrape_error"])
    print("run without UEFI (exit 8, %s), scraped:" % error.strip())
    for key in failed_shown:
        print("  %s %s" % (key, shown(failed[key])))
    print("  node_textfile_scrape_error %g" % failed["node_textfile_scrape_error"])
    print("promtool check metrics: both outputs accepted; a broken file beside them gave scrape error 1")


PROMETHEUS_CONFIG = """global:
  scrape_interval: %(cycle)ds
  scrape_timeout: %(cycle)ds
  evaluation_interval: %(cycle)ds
rule_files:
  - %(rules)s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: [%(targets)s]
"""


def api(base, path, **query):
    """The data of one Prometheus HTTP API answer."""
    url = base + path + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    if answer.get("status") != "success":
        raise CheckFailed("%s: %s" % (url, answer))
    return answer["data"]


def rfc3339_seconds(text):
    """Seconds since the epoch from Prometheus's RFC 3339 time: up to nine
    fraction digits, and the server's own offset or Z."""
    match = re.fullmatch(r"(\d+-\d+-\d+T\d+:\d+:\d+)(\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    if not match:
        raise CheckFailed("not an RFC 3339 time: %r" % text)
    offset = "+00:00" if match.group(3) == "Z" else match.group(3)
    whole = datetime.datetime.fromisoformat(match.group(1) + offset)
    return whole.timestamp() + float("0" + (match.group(2) or ""))


def wait_for(what, probe, processes):
    """Polls probe until it gives something true, for at most STEP_LIMIT
    seconds; every process must stay alive meanwhile."""
    deadline = time.monotonic() + STEP_LIMIT
    last = None
    while time.monotonic() < deadline:
        for name, process in processes.items():
            if process.poll() is not None:
                raise CheckFailed("%s ended with status %d while waiting for %s" % (name, process.returncode, what))
        try:
            last = probe()
        except OSError as error:
            last = error
        if last and not isinstance(last, OSError):
            return last
        time.sleep(0.2)
    raise CheckFailed("no %s within %d s; last seen: %r" % (what, STEP_LIMIT, last))


def alerts_by_instance(base):
    """{instance: {(alertname, state)}} of every pending or firing alert."""
    found = {}
    for alert in api(base, "/api/v1/alerts")["alerts"]:
        found.setdefault(alert["labels"].get("instance"), set()).add((alert["labels"]["alertname"], alert["state"]))
    return found


def evaluated_after(base, moment):
    """The setupsync group has been evaluated since moment, Prometheus's own
    time, so its alerts reflect every sample seen by then. An evaluation
    runs at the start of its interval's slot, up to one interval before it
    is reported: only one reported a whole interval later surely counts."""
    for group in api(base, "/api/v1/rules")["groups"]:
        if group["name"] == "setupsync" and rfc3339_seconds(group["lastEvaluation"]) > moment + CYCLE:
            return group
    return None


def seen_by_prometheus(base, expression, instances):
    """The query's samples, once it has one for every instance, and the
    time Prometheus answered it."""
    result = api(base, "/api/v1/query", query=expression)["result"]
    values = {sample["metric"].get("instance"): float(sample["value"][1]) for sample in result}
    if not set(instances) <= set(values):
        return None
    return values, max(float(sample["value"][0]) for sample in result)


def written_names(paths):
    """The metric names the tool wrote into these files, and the names the
    shipped rules record."""
    names = set()
    for path in paths:
        with open(path) as text:
            names |= set(re.findall(r"^# TYPE (\S+) ", text.read(), re.M))
    with open(RULES_FILE) as rules:
        names |= set(re.findall(r"^\s*- record: (\S+)$", rules.read(), re.M))
    return names


def load_dashboard():
    with open(DASHBOARD_FILE) as text:
        return json.load(text)


def check_dashboard_provisions(dashboard):
    """Grafana's file provisioning fills in nothing (an import's __inputs
    are asked for only by hand): every data source must be the dashboard's
    own variable of Prometheus data sources."""
    variables = [v["name"] for v in dashboard["templating"]["list"] if v.get("type") == "datasource"]
    if "__inputs" in dashboard or variables != ["datasource"]:
        raise CheckFailed("dashboard: data source not the one variable 'datasource': %s" % variables)
    if dashboard["templating"]["list"][0].get("query") != "prometheus":
        raise CheckFailed("dashboard: the data source variable does not offer Prometheus data sources")
    for panel in dashboard["panels"]:
        for place in [panel] + panel["targets"]:
            if place.get("datasource") != {"type": "prometheus", "uid": "${datasource}"}:
                raise CheckFailed("dashboard panel %r: data source %s" % (panel["title"], place.get("datasource")))


def panel_value(base, dashboard, title):
    """A stat panel's one number, as the live Prometheus answers it."""
    [panel] = [panel for panel in dashboard["panels"] if panel["title"] == title]
    [sample] = api(base, "/api/v1/query", query=panel["targets"][0]["expr"])["result"]
    return float(sample["value"][1])


def check_dashboard(base, dashboard, metrics_files):
    """Every query of the dashboard, run by the live Prometheus, answers
    with series, and names only metrics that the tool or the rules make."""
    check_dashboard_provisions(dashboard)
    known = written_names(metrics_files)
    answered = []
    for panel in dashboard["panels"]:
        series = 0
        for target in panel["targets"]:
            expression = target["expr"]
            unknown = set(re.findall(r"\b(?:setupsync_\w+|instance:[\w:]+)", expression)) - known
            if unknown:
                raise CheckFailed("dashboard panel %r names %s, which nothing writes" % (panel["title"], unknown))
            result = api(base, "/api/v1/query", query=expression)["result"]
            if not result:
                raise CheckFailed("dashboard panel %r: %s returns no series" % (panel["title"], expression))
            series += len(result)
        answered.append("%s %d" % (panel["title"], series))
    return answered


def age_metrics(path):
    """The metrics file as a run long ago would have left it, replaced as
    the tool replaces it."""
    with open(path) as text:
        metrics = text.read()
    aged, count = re.subn(
        r"^setupsync_inspect_last_run_timestamp_seconds \d+$",
        "setupsync_inspect_last_run_timestamp_seconds 1",
        metrics,
        flags=re.M,
    )
    if count != 1:
        raise CheckFailed("%s: no setupsync_inspect_last_run_timestamp_seconds line to age" % path)
    with open(path + ".partial", "w") as out:
        out.write(aged)
    os.replace(path + ".partial", path)


def check_alerts(arguments, work):
    """Prometheus with the shipped rules over three node_exporters: one
    machine whose records never agree, one whose records do, one whose
    runs fail."""
    ports = {}
    while len(set(ports.values())) < 4:
        ports = {name: free_loopback_port() for name in ("stuck", "quiet", "broken", "prometheus")}
    machines = {name: "127.0.0.1:%d" % ports[name] for name in ("stuck", "quiet", "broken")}
    textfiles = {}
    for name in machines:
        textfiles[name] = os.path.join(work, "textfile-" + name)
        os.makedirs(textfiles[name])
    lay_stuck_tree(os.path.join(work, "stuck"))
    lay_quiet_tree(os.path.join(work, "quiet"))
    lay_broken_tree(os.path.join(work, "broken"))
    lay_tree_without_efivarfs(os.path.join(work, "bios"))
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as out:
        out.write(
            PROMETHEUS_CONFIG
            % {
                "cycle": CYCLE,
                "rules": json.dumps(RULES_FILE),
                "targets": ", ".join(json.dumps(target) for target in machines.values()),
            }
        )
    base = "http://127.0.0.1:%d" % ports["prometheus"]

    started = time.monotonic()
    processes = {}
    try:
        with open(os.path.join(work, "exporter.log"), "a") as log:
            for name in machines:
                # time and stat: node_time_seconds and node_boot_time_seconds,
                # which the staleness rule reads.
                processes["node_exporter " + name] = start_exporter(
                    arguments, ports[name], textfiles[name], log, ("time", "stat")
                )
        with open(os.path.join(work, "prometheus.log"), "w") as log:
            processes["prometheus"] = subprocess.Popen(
                [
                    arguments.prometheus,
                    "--config.file=" + config,
                    "--storage.tsdb.path=" + os.path.join(work, "tsdb"),
                    "--web.listen-address=127.0.0.1:%d" % ports["prometheus"],
                    "--log.level=warn",
                ],
                stdout=subprocess.DEVNULL,
                stderr=log,
            )
        for name in machines:
            wait_ready("http://%s/metrics" % machines[name], processes["node_exporter " + name])
        wait_ready(
            base + "/-/ready",
            processes["prometheus"],
            "prometheus",
            lambda url: urllib.request.urlopen(url, timeout=10).read(),
        )

        # Before any run: each machine is missing on its own, pending for
        # the rule's `for:`.
        wait_for(
            "SetupSyncInspectMissing pending for every machine",
            lambda: all(
                ("SetupSyncInspectMissing", "pending") in alerts_by_instance(base).get(target, ())
                for target in machines.values()
            ),
            processes,
        )

        for name in machines:
            run_inspector(
                arguments.inspector,
                os.path.join(work, name),
                os.path.join(textfiles[name], METRICS_FILE),
                3 if name == "broken" else 0,
            )
        _, moment = wait_for(
            "every run scraped",
            lambda: seen_by_prometheus(base, "setupsync_inspect_success", machines.values()),
            processes,
        )
        wait_for("an evaluation after every run was scraped", lambda: evaluated_after(base, moment), processes)
        # RecordsStuck has no `for:`: it fires at the first evaluation.
        wait_for(
            "SetupSyncRecordsStuck firing for the stuck machine",
            lambda: (("SetupSyncRecordsStuck", "firing") in alerts_by_instance(base).get(machines["stuck"], ())),
            processes,
        )
        alerts = alerts_by_instance(base)
        # One failed run is not yet a page: Failing waits for the next one.
        expected = {
            machines["stuck"]: {("SetupSyncRecordsStuck", "firing")},
            machines["broken"]: {("SetupSyncInspectFailing", "pending")},
        }
        if alerts != expected:
            raise CheckFailed("alerts %s, not %s" % (alerts, expected))

        # The inputs of the staleness rule are there for both, and it finds
        # neither stale; every rule evaluates without error on real labels.
        inputs, _ = seen_by_prometheus(
            base, "node_time_seconds - on(instance, job) node_boot_time_seconds", machines.values()
        ) or (None, None)
        if inputs is None or not all(value > 0 for value in inputs.values()):
            raise CheckFailed("node_time_seconds and node_boot_time_seconds do not match up: %s" % inputs)
        stale = api(base, "/api/v1/query", query="instance:setupsync_inspect_last_run_timestamp_seconds:stale")
        if stale["result"]:
            raise CheckFailed("fresh runs recorded as stale: %s" % stale["result"])
        group = evaluated_after(base, -CYCLE)
        broken = [(rule["name"], rule.get("lastError")) for rule in group["rules"] if rule["health"] != "ok"]
        if broken or len(group["rules"]) < 7:
            raise CheckFailed("rules not all healthy: %s of %d" % (broken, len(group["rules"])))

        # The quiet machine found not to be started by UEFI: no prediction,
        # and silent.
        error = run_inspector(
            arguments.inspector, os.path.join(work, "bios"), os.path.join(textfiles["quiet"], METRICS_FILE), 8
        )
        _, moment = wait_for(
            "the run without UEFI scraped",
            lambda: seen_by_prometheus(
                base,
                "setupsync_applicable == 0 and on(instance, job) setupsync_inspect_success == 0",
                [machines["quiet"]],
            ),
            processes,
        )
        wait_for("an evaluation after it was scraped", lambda: evaluated_after(base, moment), processes)
        after_bios = alerts_by_instance(base)
        if after_bios != expected:
            raise CheckFailed("alerts after the run without UEFI %s, not %s" % (after_bios, expected))
        dashboard = load_dashboard()
        answered = check_dashboard(base, dashboard, [os.path.join(textfiles[name], METRICS_FILE) for name in machines])

        # The stuck machine's metrics left from long ago: its prediction no
        # longer counts, for the alert as for the dashboard.
        before = panel_value(base, dashboard, "Records never agree")
        age_metrics(os.path.join(textfiles["stuck"], METRICS_FILE))
        _, moment = wait_for(
            "the stuck machine's metrics stale",
            lambda: seen_by_prometheus(
                base, "instance:setupsync_inspect_last_run_timestamp_seconds:stale", [machines["stuck"]]
            ),
            processes,
        )
        wait_for("an evaluation after it was stale", lambda: evaluated_after(base, moment), processes)
        after_stale = alerts_by_instance(base)
        counted = (before, panel_value(base, dashboard, "Records never agree"), panel_value(base, dashboard, "Stale"))
        if ("SetupSyncRecordsStuck", "firing") in after_stale.get(machines["stuck"], ()) or counted != (1, 0, 1):
            raise CheckFailed(
                "with the stuck machine stale: alerts %s; records never agree %g, then %g; stale %g"
                % ((after_stale,) + counted)
            )
    finally:
        for process in processes.values():
            stop(process)
    took = time.monotonic() - started

    print(
        "prometheus on 127.0.0.1:%d with %s, scraping three node_exporters every %d s:"
        % (ports["prometheus"], RULES_FILE, CYCLE)
    )
    print("  before any run: SetupSyncInspectMissing pending for each")
    print("  stuck machine (%s), writes refused by the store: SetupSyncRecordsStuck firing" % machines["stuck"])
    print("  quiet machine (%s), records in agreement: no alert" % machines["quiet"])
    print(
        "  broken machine (%s), efivarfs missing (exit 3): SetupSyncInspectFailing pending, not firing"
        % machines["broken"]
    )
    print("  quiet machine again, not started by UEFI (exit 8, %s): no alert" % error.strip())
    print("  %s: %s" % (os.path.basename(DASHBOARD_FILE), "; ".join(answered)))
    print("  stuck machine's metrics aged: stale, not counted as stuck by the alert or the dashboard")
    print(
        "  %d rules healthy, none stale; %.1f s from the first process started to the last stopped"
        % (len(group["rules"]), took)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inspector")
    parser.add_argument("--node-exporter", default="/usr/bin/prometheus-node-exporter")
    parser.add_argument("--promtool", default="/usr/bin/promtool")
    parser.add_argument("--prometheus", default="/usr/bin/prometheus")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="scrape-check-") as work:
        for part in (check, check_alerts):
            try:
                part(arguments, work)
            except CheckFailed as failure:
                print("scrape check: FAILED: %s" % failure, file=sys.stderr)
                for log in ("exporter.log", "prometheus.log"):
                    if os.path.exists(os.path.join(work, log)):
                        with open(os.path.join(work, log)) as text:
                            sys.stderr.write(text.read()[-2000:])
                return 1
    print("scrape check: 2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
