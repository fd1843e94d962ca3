"""Checks a /metrics answer with the Prometheus client's own parser.

usage: metrics_check.py URL EXPECTATIONS

Fetches URL (a loopback address), requires the exposition content type,
parses the text with prometheus_client's parser and checks what holds for
every answer: names begin with "tarnwick_", counter samples end in "_total",
no series twice, histogram buckets cumulative with +Inf equal to _count.
Then every expectation of the JSON file EXPECTATIONS:

  {"samples": [{"name": "tarnwick_x_total", "labels": {"disk": "a"},
                "eq": 3 | "ge": 1 | "le": 10 | "absent": true},
               {"sum": [{"name": ..., "labels": ...}, ...], "eq": 4}, ...]}

A sample is named as it appears in the text (with _total, _bucket, ...);
its labels must match exactly. Exit 0 when everything holds; otherwise the
problems go to standard error and the exit status is 1.
"""

import json
import math
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

CONTENT_TYPE = "text/plain; version=0.0.4"


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.headers.get("Content-Type", ""), answer.read().decode("utf-8")


def general_problems(families):
    problems = []
    seen = set()
    for family in families:
        if not family.name.startswith("tarnwick_"):
            problems.append(f"family {family.name}: no tarnwick_ prefix")
        if not family.documentation:
            problems.append(f"family {family.name}: no HELP text")
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            if key in seen:
                problems.append(f"series {key} given twice")
            seen.add(key)
            if family.type == "counter" and not sample.name.endswith("_total"):
                problems.append(f"counter sample {sample.name} does not end in _total")
        if family.type == "histogram":
            problems.extend(histogram_problems(family))
    return problems


def histogram_problems(family):
    problems = []
    series = {}
    for sample in family.samples:
        labels = {k: v for k, v in sample.labels.items() if k != "le"}
        entry = series.setdefault(tuple(sorted(labels.items())), {"buckets": []})
        if sample.name.endswith("_bucket"):
            entry["buckets"].append((float(sample.labels["le"]), sample.value))
        elif sample.name.endswith("_count"):
            entry["count"] = sample.value
        elif sample.name.endswith("_sum"):
            entry["sum"] = sample.value
    for labels, entry in series.items():
        buckets = sorted(entry["buckets"])
        if not buckets or not math.isinf(buckets[-1][0]):
            problems.append(f"{family.name}{labels}: no +Inf bucket")
            continue
        counts = [count for _, count in buckets]
        if counts != sorted(counts):
            problems.append(f"{family.name}{labels}: buckets not cumulative: {buckets}")
        if entry.get("count") != counts[-1]:
            problems.append(f"{family.name}{labels}: _count {entry.get('count')} != +Inf {counts[-1]}")
        if "sum" not in entry:
            problems.append(f"{family.name}{labels}: no _sum")
    return problems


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
    problems += general_problems(families)
    problems += expectation_problems(families, expectations)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(text, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
