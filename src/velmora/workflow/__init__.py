"""Workflow helpers of the velmora toolbox."""
