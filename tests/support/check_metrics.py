"""Checks a /metrics answer with a parser of the Prometheus text format.

Usage: /usr/bin/python3 check_metrics.py EXPECTATIONS.json METRICS.txt

The answer must parse (prometheus_client's own parser), and then:
- every family has a HELP text and a TYPE of counter, gauge or histogram,
  and its name begins with the expected prefix ("tarnwick_" unless given);
- every counter sample is named *_total, no series appears twice, and every
  histogram series has cumulative buckets whose +Inf bucket equals _count;
- every expected sample is there with its value (or at least "min");
- every label named in "label_values" keeps to the listed values;
- every family named in "families" is there with that type.

EXPECTATIONS.json:
  {"prefix": "tarnwick_",
   "families": {"tarnwick_server_tunnels_open": "gauge"},
   "samples": [{"name": "tarnwick_server_requests_total",
                "labels": {"type": "data"}, "value": 6},
               {"name": "...", "labels": {}, "min": 1}],
   "absent": [{"name": "...", "labels": {...}}],
   "label_values": {"tarnwick_server_http_requests_total":
                    {"route": ["/api/ping", "other"]}}}

Prints what is wrong, one line each, and exits with 1; exits with 0 when
all holds.
"""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def series_key(name, labels):
    return (name, tuple(sorted(labels.items())))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        expect = json.load(f)
    with open(argv[2], encoding="utf-8") as f:
        text = f.read()

    problems = []
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others
        print(f"parse error: {error!r}")
        return 1

    prefix = expect.get("prefix", "tarnwick_")
    samples = {}
    types = {}
    for family in families:
        # The parser names a counter family without its _total.
        full = family.name + "_total" if family.type == "counter" else family.name
        types[full] = family.type
        if family.type not in ("counter", "gauge", "histogram"):
            problems.append(f"{family.name}: type {family.type} (no TYPE line?)")
        if not family.documentation:
            problems.append(f"{family.name}: no HELP text")
        if not family.name.startswith(prefix):
            problems.append(f"{family.name}: does not begin with {prefix}")
        histograms = {}
        for sample in family.samples:
            key = series_key(sample.name, sample.labels)
            if key in samples:
                problems.append(f"{sample.name}{sample.labels}: given twice")
            samples[key] = sample.value
            if family.type == "counter" and not sample.name.endswith("_total"):
                problems.append(f"{sample.name}: a counter sample not named *_total")
            if family.type == "histogram":
                rest = {k: v for k, v in sample.labels.items() if k != "le"}
                entry = histograms.setdefault(tuple(sorted(rest.items())),
                                              {"buckets": [], "count": None})
                if sample.name.endswith("_bucket"):
                    entry["buckets"].append((float(sample.labels["le"]), sample.value))
                elif sample.name.endswith("_count"):
                    entry["count"] = sample.value
        for labels, entry in histograms.items():
            buckets = entry["buckets"]
            bounds = [b for b, _ in buckets]
            counts = [c for _, c in buckets]
            if not buckets or not math.isinf(bounds[-1]):
                problems.append(f"{family.name}{dict(labels)}: no +Inf bucket last")
                continue
            if bounds != sorted(bounds) or counts != sorted(counts):
                problems.append(f"{family.name}{dict(labels)}: buckets not ascending and cumulative")
            if entry["count"] != counts[-1]:
                problems.append(f"{family.name}{dict(labels)}: +Inf {counts[-1]} != _count {entry['count']}")

    for name, kind in expect.get("families", {}).items():
        if types.get(name) != kind:
            problems.append(f"{name}: family of type {types.get(name)}, expected {kind}")

    for want in expect.get("samples", []):
        key = series_key(want["name"], (want.get("labels") or {}))
        if key not in samples:
            problems.append(f"{want['name']}{want.get('labels', {})}: missing")
            continue
        value = samples[key]
        if "value" in want and value != want["value"]:
            problems.append(f"{want['name']}{want.get('labels', {})}: {value}, expected {want['value']}")
        if "min" in want and value < want["min"]:
            problems.append(f"{want['name']}{want.get('labels', {})}: {value}, expected at least {want['min']}")

    for gone in expect.get("absent", []):
        if series_key(gone["name"], (gone.get("labels") or {})) in samples:
            problems.append(f"{gone['name']}{gone.get('labels', {})}: present, expected absent")

    for family_name, allowed in expect.get("label_values", {}).items():
        for (name, labels), _ in samples.items():
            if name != family_name:
                continue
            for label, value in labels:
                if label in allowed and value not in allowed[label]:
                    problems.append(f"{name}: {label}={value!r} outside {allowed[label]}")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
