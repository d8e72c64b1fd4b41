"""velotra_mod_morvex: named technical indicators for velotra strategies.

A velotra mod: enable it by package name and strategies get ``reg_indicator``,
``get_indicator`` and the morvex formula names (MA, EMA, MACD, RSI, CLOSE, ...).
"""

__version__ = "0.1.0"


def load_mod():
    """The host's entry point: a new, not yet started, MorvexMod."""
    from .mod import MorvexMod
    return MorvexMod()
