"""Command line shared by the plot scripts: the data comes from running a data tool
(--tool) or from a saved output of it (--data, '-' for standard input)."""

import argparse
import subprocess
import sys


def data_lines(description, tool_name, default_out):
    """Parses the command line; gives the tool's output lines and the image path."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--tool", help=f"path of {tool_name}, run to get the data")
    source.add_argument("--data", help="file holding the tool's output ('-' for standard input)")
    parser.add_argument("--out", default=default_out)
    args = parser.parse_args()

    if args.tool:
        lines = subprocess.run([args.tool], check=True, capture_output=True, text=True).stdout.splitlines()
    elif args.data == "-":
        lines = sys.stdin.read().splitlines()
    else:
        with open(args.data, encoding="utf-8") as f:
            lines = f.read().splitlines()
    return lines, args.out
