"""Plotting helpers of the toolbox's workflows."""

def PlotHeatmap(*args, **kwargs):
    """Draw an interaction table as a heat map."""
    raise NotImplementedError


def PlotHBar(*args, **kwargs):
    """Draw importances as horizontal bars."""
    raise NotImplementedError


def PlotEffect(*args, **kwargs):
    """Draw a main effect's shape function."""
    raise NotImplementedError
