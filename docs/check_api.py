"""Check that the API reference documents every public name of the installed package.

Usage: python docs/check_api.py docs/_build/html/objects.inv

A public name is one of a module's ``__all__`` or, without it, a function or
class that the module itself defines (not one it imports), its name without
a leading underscore; for a class, also every public method it defines.  Each
must be an object of the built reference's inventory.  Exits 1, listing the
missing names, if one is not.
"""

import importlib
import inspect
import pkgutil
import sys

from sphinx.util.inventory import InventoryFile


def public_modules(package="velmora"):
    root = importlib.import_module(package)
    yield root
    for info in pkgutil.walk_packages(root.__path__, package + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            yield importlib.import_module(info.name)


def public_names(module):
    if hasattr(module, "__all__"):
        names = list(module.__all__)
    else:
        names = [name for name, value in vars(module).items()
                 if not name.startswith("_")
                 and (inspect.isclass(value) or callable(value))
                 and getattr(value, "__module__", None) == module.__name__]
    for name in names:
        yield name
        value = getattr(module, name)
        if inspect.isclass(value):
            for attr, member in vars(value).items():
                if not attr.startswith("_") and callable(member):
                    yield "%s.%s" % (name, attr)


def main(path):
    with open(path, "rb") as f:
        inventory = InventoryFile.load(f, "", lambda base, uri: uri)
    documented = set()
    for kind, objects in inventory.items():
        if kind.startswith("py:"):
            documented.update(objects)
    missing = ["%s.%s" % (module.__name__, name)
               for module in public_modules() for name in public_names(module)
               if "%s.%s" % (module.__name__, name) not in documented]
    if missing:
        print("The API reference lacks %d public names:" % len(missing))
        for name in missing:
            print("  " + name)
        return 1
    print("API reference: every public name documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
