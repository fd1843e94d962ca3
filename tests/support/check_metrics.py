"""Checks a /metrics answer with a parser of the Prometheus text format.

Usage: /usr/bin/python3 check_metrics.py EXPECTATIONS.json METRICS.txt

The answer must parse (prometheus_client's own parser), keep to the rules
of metrics_format.py (names with the expected prefix, "tarnwick_" unless
given), and then:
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
import sys

from prometheus_client.parser import text_string_to_metric_families

from metrics_format import format_problems, series_key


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
    problems += format_problems(families, prefix)
    samples = {}
    types = {}
    for family in families:
        # The parser names a counter family without its _total.
        full = family.name + "_total" if family.type == "counter" else family.name
        types[full] = family.type
        for sample in family.samples:
            samples[series_key(sample.name, sample.labels)] = sample.value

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
