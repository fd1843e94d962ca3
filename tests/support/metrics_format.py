"""What every /metrics answer of ours must hold, whatever it counts.

format_problems(families, prefix) takes the families that
prometheus_client's parser read and gives one line per fault:
- every family has a HELP text and a TYPE of counter, gauge or histogram,
  and its name begins with `prefix`;
- every counter sample is named *_total and no series appears twice;
- every histogram series has ascending, cumulative buckets ending in +Inf,
  whose +Inf bucket equals its _count, and a _sum.
Both checkers (check_metrics.py, ../host_program/metrics_check.py) use it.
"""

import math


def series_key(name, labels):
    return (name, tuple(sorted(labels.items())))


def format_problems(families, prefix="tarnwick_"):
    problems = []
    seen = set()
    for family in families:
        if family.type not in ("counter", "gauge", "histogram"):
            problems.append(f"{family.name}: type {family.type} (no TYPE line?)")
        if not family.documentation:
            problems.append(f"{family.name}: no HELP text")
        if not family.name.startswith(prefix):
            problems.append(f"{family.name}: does not begin with {prefix}")
        for sample in family.samples:
            key = series_key(sample.name, sample.labels)
            if key in seen:
                problems.append(f"{sample.name}{sample.labels}: given twice")
            seen.add(key)
            if family.type == "counter" and not sample.name.endswith("_total"):
                problems.append(f"{sample.name}: a counter sample not named *_total")
        if family.type == "histogram":
            problems += histogram_problems(family)
    return problems


def histogram_problems(family):
    problems = []
    series = {}
    for sample in family.samples:
        rest = {k: v for k, v in sample.labels.items() if k != "le"}
        entry = series.setdefault(tuple(sorted(rest.items())), {"buckets": []})
        if sample.name.endswith("_bucket"):
            entry["buckets"].append((float(sample.labels["le"]), sample.value))
        elif sample.name.endswith("_count"):
            entry["count"] = sample.value
        elif sample.name.endswith("_sum"):
            entry["sum"] = sample.value
    for labels, entry in series.items():
        buckets = entry["buckets"]
        bounds = [b for b, _ in buckets]
        counts = [c for _, c in buckets]
        if not buckets or not math.isinf(bounds[-1]):
            problems.append(f"{family.name}{dict(labels)}: no +Inf bucket last")
            continue
        if bounds != sorted(bounds) or counts != sorted(counts):
            problems.append(f"{family.name}{dict(labels)}: buckets not ascending and cumulative")
        if entry.get("count") != counts[-1]:
            problems.append(f"{family.name}{dict(labels)}: +Inf {counts[-1]} != _count {entry.get('count')}")
        if "sum" not in entry:
            problems.append(f"{family.name}{dict(labels)}: no _sum")
    return problems
