"""A stand-in for the diarization worker: speaks its line protocol without any pipeline.

What it does is read from files the test writes:
- "{model}/config.yaml": lines "startup: ACTION" choose how it starts — "ready" (the default),
  "garbage" (a non-JSON line and a JSON list first, then ready), "refuse" (ready with ok false),
  "exit" (ends at once with status 7), "hang" (never answers); "check: fail" fails the check mode.
- each request's audio file: a JSON object {"action": ..., "reply": {...}} — "reply" sends the
  reply object with the request's id (unless it names another), "crash" exits with status 9,
  "hang" never answers, "garbage" sends a non-JSON line before the reply. A real audio file (not
  such an object) takes the object in "{model}/plan.json", else a plain reply.
Every start appends its arguments, offline variables and process id as one JSON line to
"{model}/starts.jsonl"; every request, before it is acted on, its audio path and the process id to
"{model}/requests.jsonl".
"""

import json
import os
import sys
import time


def argument(name, default=None):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else default


def settings(model):
    found = {}
    try:
        with open(os.path.join(model, "config.yaml"), encoding="utf-8") as config:
            for line in config:
                key, _, value = line.partition(":")
                found[key.strip()] = value.strip()
    except OSError:
        pass
    return found


def append_line(path, entry):
    with open(path, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


def request_plan(model, audio_path):
    """The audio file's own plan, else the model folder's plan for real audio, else a plain reply."""
    try:
        with open(audio_path, encoding="utf-8") as audio:
            return json.load(audio)
    except (UnicodeDecodeError, ValueError):
        pass
    try:
        with open(os.path.join(model, "plan.json"), encoding="utf-8") as plan:
            return json.load(plan)
    except OSError:
        return {}


def send(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def act(action, exit_codes, noise):
    """Ends with the action's exit code, hangs, or sends noise first; None to go on."""
    if action in exit_codes:
        return exit_codes[action]
    if action == "hang":
        time.sleep(3600)
    if action == "garbage":
        send(noise)
    return None


def main():
    model = argument("--model")
    config = settings(model)
    if "--check" in sys.argv:
        if not os.path.isfile(os.path.join(model, "config.yaml")) or config.get("check") == "fail":
            sys.stderr.write("pipeline load failed: the segmentation model could not be read\n")
            return 3
        return 0

    names = ("PYANNOTE_METRICS_ENABLED", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE")
    append_line(os.path.join(model, "starts.jsonl"),
                {"argv": sys.argv[1:], "env": {n: os.environ.get(n) for n in names}, "pid": os.getpid()})

    startup = config.get("startup", "ready")
    code = act(startup, {"exit": 7}, "loading the pipeline...\n[1, 2]")
    if code is not None:
        return code
    if startup == "refuse":
        send(json.dumps({"type": "ready", "ok": False, "error": "no segmentation model"}))
        return 1
    send(json.dumps({"type": "ready", "ok": True}))

    for line in sys.stdin:
        message = json.loads(line)
        if message == {"command": "shutdown"}:
            return 0
        append_line(os.path.join(model, "requests.jsonl"), {"audio_path": message["audio_path"], "pid": os.getpid()})
        plan = request_plan(model, message["audio_path"])
        code = act(plan.get("action", "reply"), {"crash": 9}, "warning: something")
        if code is not None:
            return code
        send(json.dumps(dict({"request_id": message["request_id"]}, **plan.get("reply", {"ok": True}))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
