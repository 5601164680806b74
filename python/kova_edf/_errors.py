"""The one failure type of the EDF companion package."""


class EdfIngestError(ValueError):
    """A file that cannot be ingested exactly, or a windowing request that does
    not fit the recording. The message is one line."""
