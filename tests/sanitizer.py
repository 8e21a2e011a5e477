"""Whether this process runs under AddressSanitizer (the sanitizer job preloads its
runtime): some resource checks do not hold there, others are given more time."""


def _sanitized():
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


SANITIZED = _sanitized()
