"""Models of the velmora toolbox."""
