from .mod import MorvexMod

__version__: str

def load_mod() -> MorvexMod: ...
