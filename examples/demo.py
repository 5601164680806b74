"""kova end to end: a synthetic multichannel EEG block and its identities."""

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
    print(f"payload identity: {kova.payload_content_id('i16', payload)}")


if __name__ == "__main__":
    main()
