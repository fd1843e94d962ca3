"""Checks a /metrics answer with the Prometheus client's own parser.

usage: metrics_check.py URL EXPECTATIONS

Fetches URL (a loopback address), requires the exposition content type,
parses the text with prometheus_client's parser and checks what holds for
every answer (../support/metrics_format.py). Then every expectation of the
JSON file EXPECTATIONS:

  {"samples": [{"name": "tarnwick_x_total", "labels": {"disk": "a"},
                "eq": 3 | "ge": 1 | "le": 10 | "absent": true},
               {"sum": [{"name": ..., "labels": ...}, ...], "eq": 4}, ...]}

A sample is named as it appears in the text (with _total, _bucket, ...);
its labels must match exactly. Exit 0 when everything holds; otherwise the
problems go to standard error and the exit status is 1.
"""

import json
import os
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from metrics_format import format_problems  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4"


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.headers.get("Content-Type", ""), answer.read().decode("utf-8")


def expectation_problems(families, expectations):
    values = {}
    for family in families:
        for sample in family.samples:
            values[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    problems = []
    def key_of(series):
        return (series["name"], tuple(sorted(series.get("labels", {}).items())))

    for want in expectations.get("samples", []):
        keys = [key_of(s) for s in want["sum"]] if "sum" in want else [key_of(want)]
        key = keys[0] if len(keys) == 1 else "sum of " + ", ".join(map(str, keys))
        if want.get("absent"):
            if keys[0] in values:
                problems.append(f"{key}: present, expected absent")
            continue
        missing = [k for k in keys if k not in values]
        if missing:
            problems.append(f"{missing}: missing")
            continue
        value = sum(values[k] for k in keys)
        if "eq" in want and value != want["eq"]:
            problems.append(f"{key}: {value}, expected {want['eq']}")
        if "ge" in want and not value >= want["ge"]:
            problems.append(f"{key}: {value}, expected at least {want['ge']}")
        if "le" in want and not value <= want["le"]:
            problems.append(f"{key}: {value}, expected at most {want['le']}")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    content_type, text = fetch(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        expectations = json.load(f)
    problems = []
    if not content_type.startswith(CONTENT_TYPE):
        problems.append(f"content type {content_type!r}, expected {CONTENT_TYPE!r}")
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser's own word on a malformed text
        print(f"not parseable: {error}\n{text}", file=sys.stderr)
        return 1
    if not families:
        problems.append("no metric families")
    problems += format_problems(families)
    problems += expectation_problems(families, expectations)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
