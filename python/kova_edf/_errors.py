"""The errors of the EDF companion package: one base and a kind per stage.

Every error the package raises on purpose is a :class:`KovaEdfError` (a
``ValueError``), with a one-line message naming the file or the field:

- :class:`IngestError`: a file that cannot be ingested exactly, or a windowing
  request that does not fit the recording;
- :class:`SealingError`: a set or corpus that cannot be sealed, planned or
  placed, a manifest or a digest file that cannot be trusted;
- :class:`DeliveryError`: rows, batches, states or receipts that cannot be
  delivered as asked (a world size the epoch does not admit, units that would
  mix, a state of another artifact).

``EdfIngestError`` is the name the package's one error had before it had
kinds; it stays as the base, so code that catches it still catches every
error of the package.
"""


class KovaEdfError(ValueError):
    """An error of the EDF companion package. The message is one line."""


class IngestError(KovaEdfError):
    """A file that cannot be ingested exactly, or a windowing request that does
    not fit the recording."""


class SealingError(KovaEdfError):
    """A set or corpus that cannot be sealed, planned or placed, or a manifest or
    digest file that cannot be trusted."""


class DeliveryError(KovaEdfError):
    """Rows, batches, states or receipts that cannot be delivered as asked."""


# The package's former single error: the base of every kind.
EdfIngestError = KovaEdfError
