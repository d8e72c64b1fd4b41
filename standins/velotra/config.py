"""Run configuration: nested sections read as attributes (config.base.end_date).

Keys (section "base"):
  start_date, end_date  first and last trading date of the run (default: see runner)
  frequency             "1d" (one handle_bar per day) or "1m" (one per minute bar)
  run_type              RUN_TYPE member or "backtest" / "paper_trading" (also "b" / "p")
  cash                  starting cash
  commission_rate       commission as a fraction of the traded value
  data_dir              a folder of CSV bars (see velotra.data.csv_loader); None: embedded data
Section "mod": package name -> that mod's configuration (a dict; "enabled": False skips it).
Section "extra": free-form; "chart_instrument" picks the instrument a chart shows,
"chart_adjust_type" its prices ("post" or "none"), "benchmark" the instrument
bought and held beside the portfolio value (None: no benchmark).
"""
import copy

import pandas as pd

from .const import RUN_TYPE
from .utils.exception import VTConfigError

DEFAULTS = {
    "base": {
        "start_date": None,
        "end_date": None,
        "frequency": "1d",
        "run_type": RUN_TYPE.BACKTEST,
        "cash": 1000000.0,
        "commission_rate": 0.0003,
        "data_dir": None,
    },
    "mod": {
        "velotra_mod_morvex": {"enabled": True},
    },
    "extra": {},
}

_RUN_TYPES = {
    "backtest": RUN_TYPE.BACKTEST, "b": RUN_TYPE.BACKTEST,
    "paper_trading": RUN_TYPE.PAPER_TRADING, "paper": RUN_TYPE.PAPER_TRADING, "p": RUN_TYPE.PAPER_TRADING,
}


class Section(object):
    """Attribute access over a dict; nested dicts become sections too."""

    def __init__(self, values):
        for key, value in values.items():
            setattr(self, key, Section(value) if isinstance(value, dict) else value)

    def to_dict(self):
        return {k: v.to_dict() if isinstance(v, Section) else v for k, v in vars(self).items()}

    def __repr__(self):
        return "Section({!r})".format(self.to_dict())


def merge(base, *overrides):
    """A deep copy of ``base`` updated, section by section, by each override."""
    out = copy.deepcopy(base)
    for override in overrides:
        for key, value in (override or {}).items():
            if isinstance(value, dict) and isinstance(out.get(key), dict):
                out[key] = merge(out[key], value)
            else:
                out[key] = copy.deepcopy(value)
    return out


def parse_run_type(value):
    if isinstance(value, RUN_TYPE):
        return value
    found = _RUN_TYPES.get(str(value).lower())
    if found is None:
        raise VTConfigError("unknown run type {!r}: use backtest or paper_trading".format(value))
    return found


def parse_date(value, what):
    if value is None:
        return None
    stamp = pd.NaT
    try:
        if isinstance(value, str):
            # strictly a date: pandas alone would read "June" as a date in year 1
            for fmt in ("%Y-%m-%d", "%Y%m%d"):
                try:
                    stamp = pd.to_datetime(value.strip(), format=fmt)
                    break
                except ValueError:
                    continue
        else:
            stamp = pd.Timestamp(value)
    except (ValueError, TypeError):
        stamp = pd.NaT
    if stamp is pd.NaT:
        raise VTConfigError("{} {!r} is not a date (use YYYY-MM-DD)".format(what, value))
    return stamp.normalize()


def make_config(*overrides):
    """A Section tree from the defaults and the overrides, with the base
    values checked and normalised (dates as pandas Timestamps, run type as
    a RUN_TYPE member)."""
    values = merge(DEFAULTS, *overrides)
    base = values["base"]
    base["run_type"] = parse_run_type(base["run_type"])
    base["start_date"] = parse_date(base["start_date"], "start date")
    base["end_date"] = parse_date(base["end_date"], "end date")
    if base["frequency"] not in ("1d", "1m"):
        raise VTConfigError("frequency {!r}: a run steps by \"1d\" or \"1m\" bars".format(base["frequency"]))
    try:
        base["cash"] = float(base["cash"])
        base["commission_rate"] = float(base["commission_rate"])
    except (TypeError, ValueError):
        raise VTConfigError("cash and commission_rate must be numbers") from None
    if not base["cash"] > 0:
        raise VTConfigError("cash must be positive, got {}".format(base["cash"]))
    if not isinstance(values["mod"], dict):
        raise VTConfigError("the mod section must map package names to their configuration")
    mods = values.pop("mod")
    config = Section(values)
    # mod configurations stay plain dicts: they are handed to the mods as they are
    config.mod = dict(mods)
    return config
