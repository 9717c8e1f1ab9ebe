#!/usr/bin/python3
"""Reads a /metrics reply on standard input and parses it with the Prometheus
client's parser of the text exposition format; fails on anything it refuses.

    parse_metrics.py <package version>

Prints each metric family and its samples. The build-info gauge must carry the
package's version in its "version" label."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main() -> int:
    version = sys.argv[1]
    text = sys.stdin.read()
    families = list(text_string_to_metric_families(text))
    if not families:
        print("   /metrics: no metric families", file=sys.stderr)
        return 1
    build_info = None
    for family in families:
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"   {family.type:8} {sample.name}{{{labels}}} {sample.value:g}")
        if family.name.endswith("build_info"):
            build_info = family
    if build_info is None:
        print("   /metrics: no build-info gauge", file=sys.stderr)
        return 1
    versions = [s.labels.get("version", "") for s in build_info.samples]
    if not any(v.startswith(version) for v in versions):
        print(f"   /metrics: build info names {versions}, not {version}", file=sys.stderr)
        return 1
    print(f"   ok: /metrics parses: {len(families)} families, "
          f"{sum(len(f.samples) for f in families)} samples")
    return 0


if __name__ == "__main__":
    sys.exit(main())
