"""Publication of API objects to strategy code."""
from collections import OrderedDict

# name -> object, in order of publication; a strategy's namespace is filled from it
_exported = OrderedDict()


def export_as_api(obj, name=None):
    """Make ``obj`` callable by strategies under ``name`` (default: its __name__)."""
    if name is None:
        name = obj.__name__
    if not isinstance(name, str):
        raise TypeError("export_as_api: name must be a str, got {!r}".format(name))
    _exported[name] = obj
    return obj


def exported():
    """A copy of what has been published, in order."""
    return OrderedDict(_exported)


def clear_exported():
    _exported.clear()
