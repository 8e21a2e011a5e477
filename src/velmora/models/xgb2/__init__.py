"""xgb2 models; effect purification lives in the compiled ``purify`` module."""
