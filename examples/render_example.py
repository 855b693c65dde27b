"""Imports lumivex and reports its version."""
import lumivex

print(f"lumivex {lumivex.__version__}")
