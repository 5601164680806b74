"""Command line of the EDF companion package: ``python -m kova_edf inspect FILE``."""

import sys

from .inspect import main

sys.exit(main())
