#!/usr/bin/env python3
"""setupsync-inspect's metrics as Prometheus really sees them: Debian's
prometheus-node-exporter, started here on the loopback address with its
textfile collector pointed at a temporary directory, is scraped after a
good run and after a failed one, both written there with --output. Each
scrape must carry the tool's metrics and node_textfile_scrape_error 0, and
promtool must accept the tool's output as it stands.

usage: scrape_check.py INSPECTOR [--node-exporter PATH] [--promtool PATH]"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from model import LAYOUT_A, SETUP, SETUP_SIZE  # noqa: E402

GUIDS = {"Setup": "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "AmdSetup": "3a997502-647a-4c82-998e-52ef9486a247"}
ATTRIBUTES = 7
SIGNATURE = 0x00A20F10
METRICS_FILE = "setupsync.prom"
# How long the exporter may take to answer its first scrape: 200 tries of
# 50 ms, far more than it needs even on a busy machine.
READY_TRIES = 200
READY_PAUSE = 0.05


class CheckFailed(Exception):
    pass


def lay_good_tree(root):
    """Both records usable, the linked option off while its selector says
    on: the next start copies it and restarts."""
    efivars = os.path.join(root, "sys/firmware/efi/efivars")
    os.makedirs(efivars)
    os.makedirs(os.path.join(root, "sys/bus/pci/devices"))
    setup = bytearray(SETUP_SIZE)
    setup[SETUP["LinkedOptionSelect"]] = 1
    setup[SETUP["LinkedOptionEnable"]] = 0
    setup[SETUP["iGPUControl"]] = 0xFF
    amd = bytearray(LAYOUT_A.size)
    amd[LAYOUT_A.igpu] = 0x0F
    for name, data in (("Setup", setup), ("AmdSetup", amd)):
        with open(os.path.join(efivars, "%s-%s" % (name, GUIDS[name])), "wb") as out:
            out.write(struct.pack("<I", ATTRIBUTES) + bytes(data))
    with open(os.path.join(root, "cpuid-80000001-eax"), "w") as out:
        out.write("0x%08X\n" % SIGNATURE)


def lay_tree_without_efivarfs(root):
    """A machine not started by UEFI: the inspector exits 3."""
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


def wait_ready(url, exporter):
    for _ in range(READY_TRIES):
        if exporter.poll() is not None:
            raise CheckFailed("prometheus-node-exporter ended with status %d before serving" % exporter.returncode)
        try:
            return scrape(url)
        except OSError:
            time.sleep(READY_PAUSE)
    raise CheckFailed("prometheus-node-exporter did not answer on %s" % url)


def expect(samples, key, value, what):
    if key not in samples:
        raise CheckFailed("%s: no %s in the scrape" % (what, key))
    if samples[key] != value:
        raise CheckFailed("%s: %s is %g, not %g" % (what, key, samples[key], value))


def run_inspector(inspector, root, output, want_status):
    result = subprocess.run([inspector, "--root", root, "--prometheus", "--output", output],
                            capture_output=True, text=True, check=False)
    if result.returncode != want_status:
        raise CheckFailed("setupsync-inspect exited %d, not %d: %s" % (result.returncode, want_status, result.stderr))
    if result.stdout:
        raise CheckFailed("setupsync-inspect wrote to stdout despite --output: %r" % result.stdout[:200])
    if not os.path.isfile(output):
        raise CheckFailed("setupsync-inspect exited %d and left no %s" % (result.returncode, output))
    return result.stderr


def promtool_check(promtool, path):
    with open(path, "rb") as metrics:
        result = subprocess.run([promtool, "check", "metrics"], stdin=metrics, capture_output=True, text=True,
                                check=False)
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
    # Only the textfile collector: nothing of this machine is read.
    with open(os.path.join(work, "exporter.log"), "w") as log:
        exporter = subprocess.Popen([arguments.node_exporter, "--web.listen-address=127.0.0.1:%d" % port,
                                     "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + textfiles],
                                    stdout=subprocess.DEVNULL, stderr=log)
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
        if "node_textfile_mtime_seconds{%s}" % file_label not in good:
            raise CheckFailed("good run: the collector did not read %s" % metrics)
        good_shown = sorted(key for key in good if key.startswith("setupsync_"))

        error = run_inspector(arguments.inspector, bare_tree, metrics, 3)
        promtool_check(arguments.promtool, metrics)
        failed = scrape(url)
        expect(failed, "node_textfile_scrape_error", 0, "failed run")
        expect(failed, "setupsync_inspect_success", 0, "failed run")
        expect(failed, "setupsync_inspect_exit_status", 3, "failed run")
        build_info = [key for key in failed if key.startswith("setupsync_build_info{")]
        if len(build_info) != 1:
            raise CheckFailed("failed run: build_info series %s" % build_info)
        left = [key for key in failed if key.startswith(("setupsync_restart_pending", "setupsync_records_agree"))]
        if left:
            raise CheckFailed("failed run: the good run's prediction is still scraped: %s" % left)
        if not failed.get("setupsync_inspect_last_run_timestamp_seconds", 0) >= good.get(
                "setupsync_inspect_last_run_timestamp_seconds", 0):
            raise CheckFailed("failed run: the timestamp went back")
        failed_shown = sorted(key for key in failed if key.startswith("setupsync_"))

        # The check itself can see a collector error: a file it cannot parse.
        with open(os.path.join(textfiles, "broken.prom"), "w") as broken:
            broken.write("setupsync_not a number\n")
        expect(scrape(url), "node_textfile_scrape_error", 1, "broken file beside")
        os.remove(os.path.join(textfiles, "broken.prom"))
    finally:
        exporter.terminate()
        try:
            exporter.wait(timeout=10)
        except subprocess.TimeoutExpired:
            exporter.kill()
            exporter.wait()

    print("good run (exit 0), scraped from prometheus-node-exporter on 127.0.0.1:%d:" % port)
    for key in good_shown:
        print("  %s %s" % (key, shown(good[key])))
    print("  node_textfile_scrape_error %g" % good["node_textfile_scrape_error"])
    print("failed run (exit 3, %s), scraped:" % error.strip())
    for key in failed_shown:
        print("  %s %s" % (key, shown(failed[key])))
    print("  node_textfile_scrape_error %g" % failed["node_textfile_scrape_error"])
    print("promtool check metrics: both outputs accepted; a broken file beside them gave scrape error 1")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inspector")
    parser.add_argument("--node-exporter", default="/usr/bin/prometheus-node-exporter")
    parser.add_argument("--promtool", default="/usr/bin/promtool")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="scrape-check-") as work:
        try:
            check(arguments, work)
        except CheckFailed as failure:
            print("scrape check: FAILED: %s" % failure, file=sys.stderr)
            with open(os.path.join(work, "exporter.log")) as log:
                sys.stderr.write(log.read()[-2000:])
            return 1
    print("scrape check: 2 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
