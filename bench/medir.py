#!/usr/bin/python3
"""Runs the benchmark package bench/medir/ (the same as `python3 -m bench.medir` from the repository)."""
import os, runpy, sys  # noqa: E401
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
runpy.run_module("bench.medir", run_name="__main__")
