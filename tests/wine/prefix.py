#!/usr/bin/env python3
"""Creates or stops the Wine prefix that the end-to-end cases share."""

import sys

from wine_prefix import WinePrefix

if __name__ == "__main__":
    action, path = sys.argv[1], sys.argv[2]
    prefix = WinePrefix(path)
    prefix.create() if action == "create" else prefix.stop()
