"""kova end to end: a synthetic multichannel EEG block and its identities, then
a real EDF+ recording to verified, distributed, resumable training (edf_demo.py), then
a corpus of 120 recordings in many shards trained on 2 ranks and resumed on 1
(corpus_demo.py)."""

import os
import sys

import numpy as np

import kova


def synthetic_eeg(channels: int = 8, seconds: int = 4, rate: int = 256) -> np.ndarray:
    """A deterministic multichannel block: alpha-band sines plus seeded noise, in microvolts."""
    rng = np.random.default_rng(20261213)
    t = np.arange(seconds * rate) / rate
    phases = rng.uniform(0, 2 * np.pi, size=(channels, 1))
    signal = 40.0 * np.sin(2 * np.pi * 10.0 * t + phases) + rng.normal(0, 5.0, size=(channels, t.size))
    return np.round(signal).astype("<i2")


def main() -> None:
    block = synthetic_eeg()
    payload = block.tobytes()
    print(f"kova {kova.version()} (revision {kova.implementation_revision()})")
    print(f"EEG block: {block.shape[0]} channels x {block.shape[1]} samples, {len(payload)} bytes of i16")
    payload_id = kova.payload_content_id("i16", payload)
    print(f"payload identity: {payload_id}")

    # The block as a one-tensor dataset: canonical JSON, identity and a zero-copy view.
    dataset = kova.Dataset.from_tensor(
        "d5" * 16, "e1" * 16, "e2" * 16, "e3" * 16, payload_id,
        "kova:modality/eeg", "i16", "little", "dense-row-major", block.shape, payload,
    )
    document = dataset.canonical_json()
    print(f"dataset: {len(document)} bytes of canonical JSON, identity {dataset.content_id()}")
    view = dataset.numpy_view()
    assert np.array_equal(view, block) and not view.flags.writeable
    again = kova.Dataset.from_canonical_json(document)
    assert again.content_id() == dataset.content_id()
    print("dataset round trip through canonical JSON: identical bytes and identity")

    # Training identities: an execution plan compiled from a registered profile, and
    # the identity of the executable sampler that will order the rows.
    plan = kova.compile_training_execution_plan("balanced")
    print(f"execution plan 'balanced': plan_id {plan['plan_id']}")
    print(f"shuffle sampler identity: {kova.training_sampler_content_id({'kind': 'shuffle'})}")


if __name__ == "__main__":
    main()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import edf_demo

    print()
    edf_demo.main()
    try:
        import torch  # noqa: F401
    except ImportError:
        print("\n(the corpus demo trains under torchrun: torch is not installed)")
    else:
        import corpus_demo

        print()
        corpus_demo.main()
