"""velmora quickstart."""

import numpy as np

from velmora.models.ebm import termview


def main():
    print("velmora", termview.EBMExplainer.__module__)


if __name__ == "__main__":
    main()
