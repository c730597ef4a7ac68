#!/usr/bin/env python3
"""Writes the test fixture models into --out (placeholder until the generator lands)."""
import argparse
import os

parser = argparse.ArgumentParser()
parser.add_argument("--out", required=True)
os.makedirs(parser.parse_args().out, exist_ok=True)
