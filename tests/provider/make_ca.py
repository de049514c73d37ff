#!/usr/bin/python3
"""Creates the test CA and the stand-in's server certificate in a folder.

Usage: /usr/bin/python3 tests/provider/make_ca.py FOLDER [--host NAME]...
Prints the path of the CA certificate (the client's CA bundle in tests)."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vtstandin import ca  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--host", action="append", default=[], help="extra DNS name for the certificate")
    args = parser.parse_args()
    paths = ca.make_ca(args.folder, hosts=ca.DEFAULT_HOSTS + args.host)
    print(paths["ca"])


if __name__ == "__main__":
    main()
