"""Host enumerations."""
from enum import Enum


class RUN_TYPE(Enum):
    BACKTEST = "b"
    PAPER_TRADING = "p"
    LIVE_TRADING = "r"


class EXECUTION_PHASE(Enum):
    GLOBAL = "global"
    ON_INIT = "on_init"
    BEFORE_TRADING = "before_trading"
    OPEN_AUCTION = "open_auction"
    ON_BAR = "on_bar"
    ON_TICK = "on_tick"
    AFTER_TRADING = "after_trading"
    FINALIZED = "finalized"
    SCHEDULED = "scheduled"


class EXIT_CODE(Enum):
    """Why a run ended, as passed to the mods' tear_down."""
    EXIT_SUCCESS = 0
    EXIT_USER_ERROR = 1
    EXIT_INTERNAL_ERROR = 2
