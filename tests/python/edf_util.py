"""A small EDF+ recording written with pyEDFlib, for the sealing and inspector tests."""

import numpy as np


def write_small_edf(path, seconds=60, rate=10):
    """Two signals at ``rate`` Hz with known samples and two annotations:
    ``seconds - 1`` windows of 2 s every 1 s."""
    import pyedflib

    writer = pyedflib.EdfWriter(str(path), 2, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([
        dict(label=f"EEG {i}", dimension="uV", sample_frequency=rate, physical_max=187.5, physical_min=-187.5,
             digital_max=2047, digital_min=-2048, transducer="", prefilter="") for i in range(2)])
    writer.writeAnnotation(4, 10, "sleep stage 1")
    writer.writeAnnotation(30, 5, "arousal")
    n = seconds * rate
    writer.writeSamples([(np.arange(n) * 7 % 4096 - 2048).astype(np.int32),
                         (np.arange(n) * -3 % 4096 - 2048).astype(np.int32)], digital=True)
    writer.close()
    return str(path)
