"""Small containers shared by the toolbox's workflows."""


class TestDataResult:
    """Predictions of a model on held-out data, with the observed responses."""

    __test__ = False  # not a pytest test class

    def __init__(self, predicted=None, actual=None, name=None):
        self.predicted = predicted
        self.actual = actual
        self.name = name

    def __repr__(self):
        return "TestDataResult(name=%r)" % (self.name,)
