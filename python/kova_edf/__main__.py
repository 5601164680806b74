"""Command line of the EDF companion package: ``python -m kova_edf seal|inspect ...`` (see ``cli``)."""

import sys

from .cli import main

sys.exit(main())
