"""Common base of the toolbox's model interpreters."""


class BasicInterpreter:
    """Base class of the toolbox's interpreters.

    An interpreter wraps a fitted model and explains it.  Subclasses set their
    own state; this base asks nothing of them.
    """
