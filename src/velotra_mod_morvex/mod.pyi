# The plug-in object through which the host runs the mod.
import abc
from typing import Any, Optional

from velotra.interface import AbstractMod

from .signal_deck import SignalDeck

# made by the base's metaclass (spelt out for checkers that cannot see the host's types)
class MorvexMod(AbstractMod, metaclass=abc.ABCMeta):
    # the deck of the run, from start_up on
    _signal_deck: Optional[SignalDeck]
    def __init__(self) -> None: ...
    # Creates the deck for the run type and publishes the factor names,
    # get_indicator and reg_indicator through the host's export_as_api.
    def start_up(self, env: Any, mod_config: Any) -> None: ...
    def tear_down(self, code: Any, exception: Optional[BaseException] = None) -> None: ...
