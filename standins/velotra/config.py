"""Run configuration: nested sections read as attributes (config.base.end_date).

Keys (section "base"):
  start_date, end_date  first and last trading date of the run (default: see runner)
  frequency             "1d" (one handle_bar per day) or "1m" (one per minute bar)
  run_type              RUN_TYPE member or "backtest" / "paper_trading" (also "b" / "p")
  cash                  starting cash
  commission_rate       commission as a fraction of the traded value
  min_commission        the least commission of an order
  stamp_duty            {date: rate}: the stamp duty on sells, at the rate in force from each date
  transfer_fee          transfer fee as a fraction of the traded value, on buys and sells
  dividend_tax          {months: rate}: the tax on a dividend, charged when the shares that earned
                        it are sold after holding them up to that many months; longer: none
  price_limits          orders at the day's limit price are refused, bars outside their limits too
  lot_size              buys are whole lots of this many shares (sells too, but for an odd remainder)
  t_plus_one            shares bought on a day can be sold from the next trading day on
  data_dir              a folder of CSV bars (see velotra.data.csv_loader); None: embedded data
Section "mod": package name -> that mod's configuration (a dict; "enabled": False skips it).
Section "extra": free-form; "chart_instrument" picks the instrument a chart shows,
"chart_adjust_type" its prices ("post" or "none"), "benchmark" the instrument
bought and held beside the portfolio value (None: no benchmark; unset: an index
in the data, else the instruments equal-weighted).
An unknown key or section is refused, with the closest known name.
"""
import copy
import difflib
import numbers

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
        "min_commission": 5.0,
        "stamp_duty": {"2008-09-19": 0.001, "2023-08-28": 0.0005},
        "transfer_fee": 0.00001,
        "dividend_tax": {1: 0.2, 12: 0.1},
        "price_limits": True,
        "lot_size": 100,
        "t_plus_one": True,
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


# values that are dicts but replace the default as a whole
_WHOLE = frozenset(["stamp_duty", "dividend_tax"])


def merge(base, *overrides):
    """A deep copy of ``base`` updated, section by section, by each override
    (a stamp_duty schedule replaces the default one)."""
    out = copy.deepcopy(base)
    for override in overrides:
        for key, value in (override or {}).items():
            if isinstance(value, dict) and isinstance(out.get(key), dict) and key not in _WHOLE:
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


def check_keys(override, where="configuration"):
    """Refuses a key that no section knows, naming the closest known one."""
    if not isinstance(override, dict):
        raise VTConfigError("the {} must be a dict, got {!r}".format(where, override))
    for key, value in override.items():
        _known(key, DEFAULTS, "section")
        if key == "base":
            if not isinstance(value, dict):
                raise VTConfigError("config section base must be a dict, got {!r}".format(value))
            for name in value:
                _known(name, DEFAULTS["base"], "key base.", prefix="base.")
        elif key == "mod" and isinstance(value, dict):
            for name, mod_config in value.items():
                if not isinstance(mod_config, dict):
                    raise VTConfigError("config mod.{}: a mod's configuration must be a dict, got {!r}".format(
                        name, mod_config))


def _known(key, known, what, prefix=""):
    if key in known:
        return
    shown = "{}{}".format(what, key) if what.endswith(".") else "{} {!r}".format(what, key)
    close = difflib.get_close_matches(str(key), [str(k) for k in known], n=1, cutoff=0.6)
    hint = "did you mean {}{}?".format(prefix, close[0]) if close else \
        "known: {}".format(", ".join(prefix + str(k) for k in known))
    raise VTConfigError("unknown config {}: {}".format(shown, hint))


def make_config(*overrides):
    """A Section tree from the defaults and the overrides, with the keys and
    the base values checked and normalised (dates as pandas Timestamps, run
    type as a RUN_TYPE member)."""
    for override in overrides:
        if override is not None:
            check_keys(override)
    values = merge(DEFAULTS, *overrides)
    base = values["base"]
    base["run_type"] = parse_run_type(base["run_type"])
    base["start_date"] = parse_date(base["start_date"], "start date")
    base["end_date"] = parse_date(base["end_date"], "end date")
    if base["frequency"] not in ("1d", "1m"):
        raise VTConfigError("frequency {!r}: a run steps by \"1d\" or \"1m\" bars".format(base["frequency"]))
    for key in ("cash", "commission_rate", "min_commission", "transfer_fee"):
        value = base[key]
        if isinstance(value, bool) or not isinstance(value, (numbers.Real, str)):
            raise VTConfigError("{} must be a number, got {!r}".format(key, value))
        try:
            base[key] = float(value)
        except ValueError:
            raise VTConfigError("{} must be a number, got {!r}".format(key, value)) from None
    if not base["cash"] > 0:
        raise VTConfigError("cash must be positive, got {}".format(base["cash"]))
    if not (0 <= base["commission_rate"] < 1 and base["min_commission"] >= 0):
        raise VTConfigError("commission_rate must lie in [0, 1) and min_commission must not be negative")
    if not 0 <= base["transfer_fee"] < 1:
        raise VTConfigError("transfer_fee must lie in [0, 1), got {}".format(base["transfer_fee"]))
    lot = base["lot_size"]
    if isinstance(lot, bool) or not isinstance(lot, numbers.Integral) or lot < 1:
        raise VTConfigError("lot_size must be a positive whole number of shares, got {!r}".format(lot))
    for key in ("t_plus_one", "price_limits"):
        if not isinstance(base[key], bool):
            raise VTConfigError("{} must be True or False, got {!r}".format(key, base[key]))
    base["dividend_tax"] = _dividend_tax(base["dividend_tax"])
    base["stamp_duty"] = _stamp_duty(base["stamp_duty"])
    if not isinstance(values["mod"], dict):
        raise VTConfigError("the mod section must map package names to their configuration")
    mods = values.pop("mod")
    config = Section(values)
    # mod configurations stay plain dicts: they are handed to the mods as they are
    config.mod = dict(mods)
    return config


def _dividend_tax(brackets):
    """((months, rate), ...) by months, from {months: rate}; None or {}: no tax."""
    if brackets is None:
        return ()
    if not isinstance(brackets, dict):
        raise VTConfigError("dividend_tax must be a dict of months: rate, got {!r}".format(brackets))
    for months, rate in brackets.items():
        if isinstance(months, bool) or not isinstance(months, numbers.Integral) or months < 0:
            raise VTConfigError("dividend_tax: {!r} is not a whole number of months".format(months))
        if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not 0 <= rate < 1:
            raise VTConfigError("dividend_tax rate for {} months must be a number in [0, 1), got {!r}".format(
                months, rate))
    return tuple(sorted((int(m), float(r)) for m, r in brackets.items()))


def _stamp_duty(schedule):
    """((Timestamp, rate), ...) by date, from {date: rate}."""
    if not isinstance(schedule, dict):
        raise VTConfigError("stamp_duty must be a dict of date: rate, got {!r}".format(schedule))
    out = {}
    for day, rate in schedule.items():
        when = parse_date(day, "stamp_duty date")
        if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not 0 <= rate < 1:
            raise VTConfigError("stamp_duty rate for {} must be a number in [0, 1), got {!r}".format(
                when.date(), rate))
        out[when] = float(rate)
    return tuple(sorted(out.items()))
