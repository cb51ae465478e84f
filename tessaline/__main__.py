"""``python -m tessaline``: the command line (:mod:`tessaline.io.cli`)."""

import sys

from tessaline.io.cli import main

if __name__ == "__main__":
    sys.exit(main())
