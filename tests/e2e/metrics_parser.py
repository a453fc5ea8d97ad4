"""Parses Prometheus text with the real prometheus_client parser; prints the samples as JSON.

Run by the metrics test with the system's interpreter when the one running the tests lacks the
Debian package python3-prometheus-client."""

import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def parse(text):
    """[(family name, family type, sample name, labels, value)] of every sample."""
    return [(family.name, family.type, s.name, s.labels, s.value)
            for family in text_string_to_metric_families(text) for s in family.samples]


if __name__ == "__main__":
    json.dump(parse(sys.stdin.read()), sys.stdout)
