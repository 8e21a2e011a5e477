"""Explainable Boosting Machine support; the explainer lives in the compiled ``termview`` module."""
