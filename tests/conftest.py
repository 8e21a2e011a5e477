import os

from hypothesis import HealthCheck, settings

settings.register_profile(
    "ci", max_examples=150, deadline=None, derandomize=True,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile("dev", max_examples=60, deadline=None)
settings.register_profile(
    "long", max_examples=20000, deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))


import pytest  # noqa: E402


@pytest.fixture(scope="module")
def one_library_thread():
    """The model libraries' OpenMP pools cut to one thread while a module fits and
    predicts: on a loaded machine scikit-learn's histogram boosting takes a minute to fit
    what one thread fits in a fraction of a second."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        yield
