#!/usr/bin/env python3
"""Scrapes a running winlodexd's metrics endpoint and parses the answer with
the Prometheus client's own parser: prints one JSON object per sample
({"name", "labels", "value", "type"}), one per line, or exits 1 with the
reason on stderr. Samples without a finite value (quantiles of a summary
before its first observation) are left out: JSON has no NaN.

    scrape_metrics.py URL
"""
import json
import math
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    url = sys.argv[1]
    with urllib.request.urlopen(url, timeout=30) as answer:
        content_type = answer.headers.get("Content-Type", "")
        text = answer.read().decode("utf-8")
    if not content_type.startswith("text/plain"):
        print("unexpected Content-Type: " + content_type, file=sys.stderr)
        return 1
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if not math.isfinite(sample.value):
                continue
            print(json.dumps({"name": sample.name, "labels": sample.labels,
                              "value": sample.value, "type": family.type}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
