"""The self-test benchmark's driver (tools/bench-self-test runs it in the development root)."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

CHECK_LINE = re.compile(r"self-test check name=(\S+) success=(true|false) seconds=([0-9.]+)")
# The checks that run under a limit, with it in seconds.
LIMITS = {"qt": 60, "spawn": 60, "ffmpeg": 15, "ffprobe": 15, "ctranslate2_cuda_runtime": 120, "llama_runtime": 120}
TARGET_MEDIAN_S = 5.0
TOOL_MARGIN_S = 0.1


def measured(measure, argv, env):
    """Runs argv through the measuring program: its standard output and the measurement."""
    done = subprocess.run([measure] + argv, env=env, capture_output=True, text=True, timeout=600, check=False)
    lines = done.stdout.rstrip("\n").split("\n")
    figures = json.loads(lines[-1])
    return "\n".join(lines[:-1]), figures


def one_run(number, program, measure, work):
    data = os.path.join(work, "run-%d" % number, "data")
    home = os.path.join(work, "run-%d" % number, "home")
    os.makedirs(home)
    env = dict(os.environ, TINDREL_DATA_DIR=data, HOME=home)
    env.pop("DISPLAY", None)
    output, figures = measured(measure, [program, "--self-test"], env)
    report = json.loads(output) if output.strip().startswith("{") else None
    checks = {}
    log = os.path.join(data, "logs", "tindrel.log")
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                found = CHECK_LINE.search(line)
                if found:
                    checks[found.group(1)] = float(found.group(3))
    peers = {}
    for name, argv in (("program_start_s", [program, "--version"]),
                       ("ffmpeg_direct_s", [shutil.which("ffmpeg") or "ffmpeg", "-version"]),
                       ("ffprobe_direct_s", [shutil.which("ffprobe") or "ffprobe", "-version"])):
        peers[name] = measured(measure, argv, env)[1]["seconds"]
    return {
        "run": number,
        "success": bool(report and report.get("success")),
        "report": report is not None,
        "wall_s": figures["seconds"],
        "rss_mb": figures["rss_mb"],
        "status": figures["status"],
        "checks": checks,
        **peers,
    }


def median_of(runs, pick):
    values = [pick(run) for run in runs if pick(run) is not None]
    return round(statistics.median(values), 3) if values else None


def summary(runs):
    slowest = {}
    for run in runs:
        for name, seconds in run["checks"].items():
            slowest.setdefault(name, []).append(seconds)
    medians = {name: statistics.median(values) for name, values in slowest.items()}
    slowest_name = max(medians, key=medians.get) if medians else None
    out = {
        "runs": len(runs),
        "success_runs": sum(1 for run in runs if run["success"]),
        "wall_s_median": median_of(runs, lambda run: run["wall_s"]),
        "wall_s_max": round(max(run["wall_s"] for run in runs), 3),
        "slowest_check": slowest_name,
        "slowest_check_s": round(medians[slowest_name], 3) if slowest_name else None,
        "spawn_check_s": median_of(runs, lambda run: run["checks"].get("spawn")),
        "program_start_s": median_of(runs, lambda run: run["program_start_s"]),
        "ffmpeg_check_s": median_of(runs, lambda run: run["checks"].get("ffmpeg")),
        "ffmpeg_direct_s": median_of(runs, lambda run: run["ffmpeg_direct_s"]),
        "ffprobe_check_s": median_of(runs, lambda run: run["checks"].get("ffprobe")),
        "ffprobe_direct_s": median_of(runs, lambda run: run["ffprobe_direct_s"]),
        "peak_rss_mb": round(max(run["rss_mb"] for run in runs), 1),
    }
    goals = {"wall_s_median_under_5": out["wall_s_median"] is not None and out["wall_s_median"] < TARGET_MEDIAN_S}
    for tool in ("ffmpeg", "ffprobe"):
        check, direct = out[tool + "_check_s"], out[tool + "_direct_s"]
        goals[tool + "_within_0.1_of_direct"] = check is not None and check <= direct + TOOL_MARGIN_S
    spawn, start = out["spawn_check_s"], out["program_start_s"]
    goals["spawn_within_twice_start_plus_0.1"] = spawn is not None and spawn <= 2 * start + TOOL_MARGIN_S
    for name, limit in LIMITS.items():
        if name in medians:
            goals[name + "_under_tenth_of_limit"] = max(slowest[name]) <= limit / 10
    out["goals"] = goals
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--measure", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    work = tempfile.mkdtemp(prefix="bench-self-test-")
    try:
        runs = []
        for number in range(1, args.runs + 1):
            run = one_run(number, args.program, args.measure, work)
            runs.append(run)
            print(json.dumps(run), flush=True)
        print(json.dumps(summary(runs)), flush=True)
        return 0 if all(run["report"] for run in runs) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
