# The strategy-facing factor names. The operators and indicators are the
# factor library's own objects, re-exported unchanged: their signatures are
# the library's.
from typing import Any, List, overload

from morvex import ABS as ABS
from morvex import AVEDEV as AVEDEV
from morvex import COUNT as COUNT
from morvex import CROSS as CROSS
from morvex import DMA as DMA
from morvex import EMA as EMA
from morvex import EVERY as EVERY
from morvex import HHV as HHV
from morvex import IF as IF
from morvex import LLV as LLV
from morvex import MA as MA
from morvex import MAX as MAX
from morvex import MIN as MIN
from morvex import REF as REF
from morvex import SMA as SMA
from morvex import STD as STD
from morvex import SUM as SUM
from morvex import WMA as WMA
from morvex import Pricing as Pricing
from morvex.indicators import ARBR as ARBR
from morvex.indicators import ASI as ASI
from morvex.indicators import BIAS as BIAS
from morvex.indicators import BOLL as BOLL
from morvex.indicators import DMI as DMI
from morvex.indicators import DPO as DPO
from morvex.indicators import KDJ as KDJ
from morvex.indicators import MACD as MACD
from morvex.indicators import RSI as RSI
from morvex.indicators import TRIX as TRIX
from morvex.indicators import VR as VR
from morvex.indicators import WR as WR
from morvex.interface import AbstractFactor

__all__: List[str] = [
    "OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME", "V", "VOL",
    "SMA", "MA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
    "EVERY", "COUNT", "HHV", "LLV", "IF", "IIF", "AVEDEV", "AMOUNT", "SQRT", "DMA",
    "KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
]

# pricing leaves
O: AbstractFactor
OPEN: AbstractFactor
H: AbstractFactor
HIGH: AbstractFactor
L: AbstractFactor
LOW: AbstractFactor
C: AbstractFactor
CLOSE: AbstractFactor
V: AbstractFactor
VOL: AbstractFactor
VOLUME: AbstractFactor
AMOUNT: AbstractFactor

IIF = IF

# factor ** 0.5: a factor for a factor, the number's power for a number
@overload
def SQRT(__factor: float) -> Any: ...
@overload
def SQRT(__factor: AbstractFactor) -> AbstractFactor: ...
