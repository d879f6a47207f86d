#!/usr/bin/env python3
"""Speaker diarization worker of the Tindrel desktop program.

Runs inside the program's isolated diarization runtime. It loads the pipeline from a local model
snapshot (offline), then answers requests, one JSON object per line:

  worker -> program, once:  {"type": "ready", "ok": true}   (or "ok": false with "error")
  program -> worker:        {"request_id": N, "audio_path": "/abs/file.wav"}
  worker -> program:        {"request_id": N, "ok": true, "regular": [...], "exclusive": [...],
                             "speaker_embeddings": {...}, "model_revision": "..."}
                            or {"request_id": N, "ok": false, "error": "..."}
  program -> worker:        {"command":"shutdown"}

With --check it only loads the pipeline and exits with status 0, or with status 1 and the reason
on standard error.
"""

import argparse
import json
import math
import os
import sys
import threading
import time
import traceback
import wave


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--revision", default="")
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--parent-pid", type=int, default=0)
    parser.add_argument("--check", action="store_true")
    return parser.parse_args(argv)


def load_pipeline(model_folder, device):
    import torch
    from pyannote.audio import Pipeline

    config = os.path.join(model_folder, "config.yaml")
    if not os.path.isfile(config):
        raise FileNotFoundError("model config is missing: " + config)
    pipeline = Pipeline.from_pretrained(model_folder)
    if pipeline is None:
        raise RuntimeError("the pipeline could not be built from " + model_folder)
    pipeline.to(torch.device(device))
    return pipeline


def read_wave(path):
    """The file as the pipeline's in-memory input, so decoding needs no outside program."""
    import numpy
    import torch

    with wave.open(path, "rb") as reader:
        channels = reader.getnchannels()
        width = reader.getsampwidth()
        rate = reader.getframerate()
        frames = reader.readframes(reader.getnframes())
    if width != 2:
        return path
    samples = numpy.frombuffer(frames, dtype="<i2").astype(numpy.float32) / 32768.0
    samples = samples.reshape(-1, channels).T
    return {"waveform": torch.from_numpy(samples.copy()), "sample_rate": rate}


def segments_of(annotation):
    segments = []
    for turn, _, speaker in annotation.itertracks(yield_label=True):
        start, end = float(turn.start), float(turn.end)
        if math.isfinite(start) and math.isfinite(end) and end > start:
            segments.append({"start": start, "end": end, "speaker": str(speaker)})
    segments.sort(key=lambda s: (s["start"], s["end"], s["speaker"]))
    return segments


def diarize(pipeline, audio_path, revision):
    try:
        source = read_wave(audio_path)
    except (wave.Error, EOFError):
        source = audio_path
    output = pipeline(source)
    regular = getattr(output, "speaker_diarization", output)
    exclusive = getattr(output, "exclusive_speaker_diarization", None)
    if exclusive is None:
        exclusive = regular
    reply = {"ok": True, "regular": segments_of(regular), "exclusive": segments_of(exclusive)}
    embeddings = getattr(output, "speaker_embeddings", None)
    if embeddings is not None:
        labels = regular.labels()
        vectors = {}
        for index, label in enumerate(labels):
            if index < len(embeddings):
                values = [float(v) for v in embeddings[index]]
                if values and all(math.isfinite(v) for v in values):
                    vectors[str(label)] = values
        if vectors:
            reply["speaker_embeddings"] = vectors
    if revision:
        reply["model_revision"] = revision
    return reply


def watch_parent(parent_pid):
    """Ends the worker once the program that started it is gone."""
    if parent_pid <= 0:
        return

    def watch():
        while True:
            time.sleep(2.0)
            try:
                os.kill(parent_pid, 0)
            except ProcessLookupError:
                os._exit(0)
            except PermissionError:
                pass

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def main(argv):
    arguments = parse_arguments(argv)
    if arguments.check:
        try:
            load_pipeline(arguments.model, arguments.device)
        except Exception as error:  # the reason is the check's answer
            traceback.print_exc(file=sys.stderr)
            print("pipeline load failed: %s: %s" % (type(error).__name__, error), file=sys.stderr)
            return 1
        return 0

    # The protocol owns standard output; anything the libraries print goes to standard error.
    protocol = os.fdopen(os.dup(sys.stdout.fileno()), "w", encoding="utf-8", buffering=1)
    sys.stdout = sys.stderr
    requests = open(sys.stdin.fileno(), "r", encoding="utf-8", buffering=1, closefd=False)

    def send(message):
        protocol.write(json.dumps(message, ensure_ascii=False) + "\n")
        protocol.flush()

    watch_parent(arguments.parent_pid)
    try:
        pipeline = load_pipeline(arguments.model, arguments.device)
    except Exception as error:
        send({"type": "ready", "ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        return 1
    send({"type": "ready", "ok": True})

    for line in requests:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict):
            continue
        if message.get("command") == "shutdown":
            return 0
        request_id = message.get("request_id")
        try:
            reply = diarize(pipeline, str(message["audio_path"]), arguments.revision)
        except Exception as error:
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        send(dict({"request_id": request_id}, **reply))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
