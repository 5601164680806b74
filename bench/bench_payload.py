"""payload_content_id against the PyPI blake3 package doing the same domain hash.

Prints medians of several runs and the ratio kova / reference (lower is better
for time ratios; throughput ratios are reference_time / kova_time).
"""

import statistics
import time

import blake3

import kova

PREFIX = b"kova.semantic-v1.payload\x00i16\x00"


def median_time(fn, repeat, number):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def reference_hash(payload):
    h = blake3.blake3(PREFIX)
    h.update(payload)
    return h.digest()


def main():
    rows = []
    for label, size, repeat, number in [("1 MiB", 1 << 20, 15, 50), ("64 MiB", 64 << 20, 7, 2)]:
        payload = bytes(range(256)) * (size // 256)
        assert kova.payload_content_id("i16", payload) == reference_hash(payload).hex()
        ours = median_time(lambda: kova.payload_content_id("i16", payload), repeat, number)
        ref = median_time(lambda: reference_hash(payload), repeat, number)
        rows.append((f"payload_content_id {label} throughput", size / ours / 1e9, size / ref / 1e9, ref / ours,
                      ">= 0.95"))
    small = bytes(64)
    ours = median_time(lambda: kova.payload_content_id("i16", small), 9, 20000)
    ref = median_time(lambda: blake3.blake3(small).digest(), 9, 20000)
    rows.append(("payload_content_id 64 B call overhead", ours * 1e9, ref * 1e9, ours / ref, "<= 1.5"))

    print(f"{'measure':42} {'kova':>12} {'blake3 pkg':>12} {'ratio':>7}  target")
    for name, a, b, ratio, target in rows:
        unit = "GB/s" if "throughput" in name else "ns"
        print(f"{name:42} {a:10.2f}{unit:>2} {b:10.2f}{unit:>2} {ratio:7.2f}  {target}")


if __name__ == "__main__":
    main()
