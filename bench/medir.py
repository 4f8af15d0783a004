#!/usr/bin/python3
"""Runs the benchmark package bench/medir/ (as `python3 -m bench.medir` does from the repository)."""
import os
import runpy
import sys

sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
runpy.run_module("bench.medir", run_name="__main__")
