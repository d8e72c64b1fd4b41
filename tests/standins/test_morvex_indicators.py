"""The indicators of the morvex stand-in against from-scratch pandas
computations, and their line selection."""
import inspect

import numpy as np
import pandas as pd
import pytest
from morvex.indicators import ARBR, ASI, BIAS, BOLL, DMI, DPO, KDJ, MACD, RSI, TRIX, VR, WR
from morvex.interface import AbstractFactor

import morvex.indicators
from morvex_samples import evaluate, random_bars

BARS = random_bars(320, seed=11)
C, H, L, O, V = (BARS[f] for f in ("close", "high", "low", "open", "volume"))
PC = C.shift(1)


def ema(s, n):
    return s.ewm(span=n, adjust=False, min_periods=n).mean()


def sma(s, n, m):
    return s.ewm(alpha=m / n, adjust=False, min_periods=n).mean()


def macd(short, long, m):
    dif = ema(C, short) - ema(C, long)
    dea = ema(dif, m)
    return {"DIF": dif, "DEA": dea, "MACD": (dif - dea) * 2}


def kdj(n, m1, m2):
    low_n, high_n = L.rolling(n).min(), H.rolling(n).max()
    k = sma((C - low_n) / (high_n - low_n) * 100, m1, 1)
    d = sma(k, m2, 1)
    return {"K": k, "D": d, "J": 3 * k - 2 * d}


def rsi(n):
    move = C.diff()
    return sma(move.clip(lower=0), n, 1) / sma(move.abs(), n, 1) * 100


def boll(n, p):
    mid, sd = C.rolling(n).mean(), C.rolling(n).std()
    return {"MID": mid, "UPPER": mid + p * sd, "LOWER": mid - p * sd}


def wr(n):
    high_n = H.rolling(n).max()
    return 100 * (high_n - C) / (high_n - L.rolling(n).min())


def dmi(m1, m2):
    true_range = pd.concat([H - L, (H - PC).abs(), (L - PC).abs()], axis=1).max(axis=1, skipna=False)
    tr = true_range.rolling(m1).sum()
    hd, ld = H.diff(), L.shift(1) - L
    known = hd.notna()
    pdi = hd.where((hd > 0) & (hd > ld), 0).where(known).rolling(m1).sum() * 100 / tr
    mdi = ld.where((ld > 0) & (ld > hd), 0).where(known).rolling(m1).sum() * 100 / tr
    adx = ((mdi - pdi).abs() / (mdi + pdi) * 100).rolling(m2).mean()
    return {"PDI": pdi, "MDI": mdi, "ADX": adx, "ADXR": (adx + adx.shift(m2)) / 2}


def bias(n):
    mean = C.rolling(n).mean()
    return (C - mean) / mean * 100


def asi(m1, m2):
    # bar by bar, as the formula is usually written out
    si = np.full(len(C), np.nan)
    c, h, l, o = C.to_numpy(), H.to_numpy(), L.to_numpy(), O.to_numpy()
    for i in range(1, len(c)):
        lc = c[i - 1]
        aa, bb = abs(h[i] - lc), abs(l[i] - lc)
        cc, dd = abs(h[i] - l[i - 1]), abs(lc - o[i - 1])
        if aa > bb and aa > cc:
            r = aa + bb / 2 + dd / 4
        elif bb > cc and bb > aa:
            r = bb + aa / 2 + dd / 4
        else:
            r = cc + dd / 4
        x = c[i] - lc + (c[i] - o[i]) / 2 + lc - o[i - 1]
        si[i] = 16 * x / r * max(aa, bb)
    total = pd.Series(si, index=C.index).rolling(m1).sum()
    return {"ASI": total, "ASIT": total.rolling(m2).mean()}


def vr(m1, m2):
    def volume_where(cond):
        return V.where(cond, 0).where(PC.notna()).rolling(m1).sum()
    th, tl, tq = volume_where(C > PC), volume_where(C < PC), volume_where(C == PC)
    ratio = 100 * (2 * th + tq) / (2 * tl + tq)
    return {"VR": ratio, "MAVR": ratio.rolling(m2).mean()}


def arbr(m1):
    ar = (H - O).rolling(m1).sum() / (O - L).rolling(m1).sum() * 100
    up = (H - PC).clip(lower=0).where(PC.notna()).rolling(m1).sum()
    down = (PC - L).clip(lower=0).where(PC.notna()).rolling(m1).sum()
    return {"AR": ar, "BR": up / down * 100}


def dpo(m1, m2, m3):
    line = C - C.rolling(m1).mean().shift(m2)
    return {"DPO": line, "MADPO": line.rolling(m3).mean()}


def trix(m1, m2):
    tr = ema(ema(ema(C, m1), m1), m1)
    line = (tr - tr.shift(1)) / tr.shift(1) * 100
    return {"TRIX": line, "TRMA": line.rolling(m2).mean()}


# (id, factor, reference series)
CASES = (
    [("MACD-" + k, MACD(line=k), macd(12, 26, 9)[k]) for k in ("DIF", "DEA", "MACD")]
    + [("MACD(5,10,3)", MACD(5, 10, 3, line="MACD"), macd(5, 10, 3)["MACD"])]
    + [("KDJ-" + k, KDJ(line=k), kdj(9, 3, 3)[k]) for k in ("K", "D", "J")]
    + [("RSI", RSI(), rsi(6)), ("RSI(14)", RSI(14), rsi(14))]
    + [("BOLL-" + k, BOLL(line=k), boll(20, 2)[k]) for k in ("MID", "UPPER", "LOWER")]
    + [("WR-WR1", WR(), wr(10)), ("WR-WR2", WR(line="WR2"), wr(6))]
    + [("DMI-" + k, DMI(line=k), dmi(14, 6)[k]) for k in ("PDI", "MDI", "ADX", "ADXR")]
    + [("BIAS-BIAS%d" % i, BIAS(line="BIAS%d" % i), bias(n)) for i, n in ((1, 6), (2, 12), (3, 24))]
    + [("ASI-" + k, ASI(line=k), asi(26, 10)[k]) for k in ("ASI", "ASIT")]
    + [("VR-" + k, VR(line=k), vr(26, 6)[k]) for k in ("VR", "MAVR")]
    + [("ARBR-" + k, ARBR(line=k), arbr(26)[k]) for k in ("AR", "BR")]
    + [("DPO-" + k, DPO(line=k), dpo(20, 10, 6)[k]) for k in ("DPO", "MADPO")]
    + [("TRIX-" + k, TRIX(line=k), trix(12, 20)[k]) for k in ("TRIX", "TRMA")]
)


@pytest.mark.parametrize("factor, reference", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_indicator_matches_a_from_scratch_computation(factor, reference):
    got = evaluate(factor, BARS)
    want = reference.to_numpy()
    assert np.isfinite(want[-50:]).all()  # the sample is long enough to compare real values
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, equal_nan=True)


INDICATOR_LINES = {"KDJ": ["K", "D", "J"], "MACD": ["DIF", "DEA", "MACD"], "RSI": [],
                   "BOLL": ["MID", "UPPER", "LOWER"], "WR": ["WR1", "WR2"],
                   "DMI": ["PDI", "MDI", "ADX", "ADXR"], "BIAS": ["BIAS1", "BIAS2", "BIAS3"],
                   "ASI": ["ASI", "ASIT"], "VR": ["VR", "MAVR"], "ARBR": ["AR", "BR"],
                   "DPO": ["DPO", "MADPO"], "TRIX": ["TRIX", "TRMA"]}


@pytest.mark.parametrize("name", sorted(INDICATOR_LINES))
def test_one_factor_per_call_first_line_by_default_and_documented(name):
    indicator = getattr(morvex.indicators, name)
    lines = INDICATOR_LINES[name]
    doc = indicator.__doc__.split("\n\n")[0]  # the library's own (velotra_mod_morvex adds its notes below)
    assert doc.startswith(name + "(") and "\n" not in doc.strip()
    default = evaluate(indicator(), BARS)
    assert isinstance(indicator(), AbstractFactor)
    if not lines:
        assert "line" not in inspect.signature(indicator).parameters
        return
    assert inspect.signature(indicator).parameters["line"].default == lines[0]
    assert "lines " + ", ".join(lines) in doc
    np.testing.assert_array_equal(evaluate(indicator(line=lines[0]), BARS), default)
    # lower case names the same line
    np.testing.assert_array_equal(evaluate(indicator(line=lines[-1].lower()), BARS),
                                  evaluate(indicator(line=lines[-1]), BARS))
    with pytest.raises(ValueError) as info:
        indicator(line="NOPE")
    assert "'NOPE'" in str(info.value) and all(repr(n) in str(info.value) for n in lines)


@pytest.mark.parametrize("name", sorted(INDICATOR_LINES))
def test_indicator_defaults_are_in_the_docstring(name):
    indicator = getattr(morvex.indicators, name)
    params = inspect.signature(indicator).parameters.values()
    defaults = ["{}={!r}".format(p.name, p.default) if isinstance(p.default, str)
                else "{}={}".format(p.name, p.default) for p in params]
    assert indicator.__doc__.startswith("{}({})".format(name, ", ".join(defaults)).replace("'", '"'))


def test_usual_defaults():
    def defaults(f):
        return {p.name: p.default for p in inspect.signature(f).parameters.values()}
    assert defaults(MACD) == {"SHORT": 12, "LONG": 26, "M": 9, "line": "DIF"}
    assert defaults(RSI) == {"N": 6}
    assert defaults(KDJ) == {"N": 9, "M1": 3, "M2": 3, "line": "K"}
    assert defaults(BOLL) == {"N": 20, "P": 2, "line": "MID"}


def test_indicators_read_only_post_adjusted_pricing_leaves():
    from morvex import Pricing
    from morvex.utils import get_leaves
    adjusted = {Pricing.open, Pricing.high, Pricing.low, Pricing.close, Pricing.volume}
    for name in INDICATOR_LINES:
        assert set(get_leaves(getattr(morvex.indicators, name)())) <= adjusted
