"""Technical indicators (placeholders: the names exist, the kernels come next)."""
from .operators import _placeholder

for _n in ["KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX"]:
    globals()[_n] = _placeholder(_n)
