"""Small containers shared by the toolbox's workflows."""

from typing import Any, ClassVar, Optional


class TestDataResult:
    """Predictions of a model on held-out data, with the observed responses."""

    __test__: ClassVar[bool] = False  # not a pytest test class

    predicted: Any
    actual: Any
    name: Optional[str]

    def __init__(self, predicted: Any = None, actual: Any = None,
                 name: Optional[str] = None) -> None:
        self.predicted = predicted
        self.actual = actual
        self.name = name

    def __repr__(self) -> str:
        return "TestDataResult(name=%r)" % (self.name,)
