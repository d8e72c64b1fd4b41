"""Factor trees of the morvex stand-in: shift and use_dma tell the truth about
the history a factor needs, leaves and cross-sectional marks, and the minute
path fetching exactly that history."""
import numpy as np
import pytest
from morvex import (ABS, AVEDEV, COUNT, CROSS, DMA, EMA, EVERY, HHV, IF, LLV, MA, MAX, MIN, REF, SMA,
                    STD, SUM, WMA, LeafFactor, Pricing, UserDefinedLeafFactor)
from morvex.cross_section import RANK
from morvex.engine_v2.exec_context import PRICING_FACTORS, UNADJUSTED_PRICING_FACTORS
from morvex.fix import FIX, FixedFactor
from morvex.indicators import ARBR, ASI, BIAS, BOLL, DMI, DPO, KDJ, MACD, RSI, TRIX, VR, WR
from morvex.utils import get_leaves, is_cross_sectional, use_dma

import fake_host
from morvex_samples import evaluate, random_bars
from velotra_mod_morvex import intraday

C, H, L, O, V = Pricing.close, Pricing.high, Pricing.low, Pricing.open, Pricing.volume
BARS = random_bars(700, seed=7)

# factors of finite windows: their last value needs exactly shift + 1 bars
FINITE = [
    ("leaf", C, 0),
    ("arithmetic", (C - O) / (H - L) * 100, 0),
    ("MA", MA(C, 5), 4),
    ("WMA", WMA(C, 6), 5),
    ("SUM", SUM(V, 3), 2),
    ("ABS", ABS(C - REF(C, 2)), 2),
    ("STD", STD(C, 10), 9),
    ("CROSS", CROSS(MA(C, 3), MA(C, 8)), 8),
    ("REF", REF(C, 4), 4),
    ("MAX", MAX(REF(H, 2), MA(L, 4)), 3),
    ("MIN", MIN(C, 15), 0),
    ("EVERY", EVERY(C > O, 3), 2),
    ("COUNT", COUNT(C > REF(C, 1), 5), 5),
    ("HHV", HHV(H, 9), 8),
    ("LLV", LLV(L, 9), 8),
    ("IF", IF(C > MA(C, 5), H, REF(L, 2)), 4),
    ("AVEDEV", AVEDEV(C, 7), 6),
    ("nested", MA(MA(C, 5), 5) - HHV(REF(C, 3), 4), 8),
    ("BOLL", BOLL(line="UPPER"), 19),
    ("WR", WR(line="WR2"), 5),
    ("DMI", DMI(line="ADXR"), 25),
    ("BIAS", BIAS(line="BIAS3"), 23),
    ("ASI", ASI(line="ASIT"), 35),
    ("VR", VR(line="MAVR"), 31),
    ("ARBR", ARBR(line="BR"), 26),
    ("DPO", DPO(line="MADPO"), 34),
]
# factors with a recursive smoother: shift + 1 bars give a value that more
# history refines
SMOOTHED = [
    ("EMA", EMA(C, 12), 11),
    ("SMA", SMA(C, 20, 3), 19),
    ("DMA", DMA(C, 0.2), 0),
    ("DMA by a factor", DMA(C, V / SUM(V, 10)), 9),
    ("EMA inside", MA(EMA(C, 4), 3) > C, 5),
    ("MACD", MACD(line="MACD"), 33),
    ("RSI", RSI(), 6),
    ("KDJ", KDJ(line="J"), 12),
    ("TRIX", TRIX(line="TRMA"), 53),
]


def last(factor, bars):
    return evaluate(factor, bars)[-1]


@pytest.mark.parametrize("factor, shift", [c[1:] for c in FINITE], ids=[c[0] for c in FINITE])
def test_shift_plus_one_bars_give_the_long_history_value(factor, shift):
    assert factor.shift == shift
    assert not use_dma(factor)
    value = last(factor, BARS.iloc[-(shift + 1):])
    assert np.isfinite(value)
    assert value == pytest.approx(last(factor, BARS), rel=1e-12)


@pytest.mark.parametrize("factor, shift", [c[1:] for c in FINITE + SMOOTHED if c[2] > 0],
                         ids=[c[0] for c in FINITE + SMOOTHED if c[2] > 0])
def test_one_bar_less_than_shift_plus_one_is_not_enough(factor, shift):
    assert np.isnan(last(factor, BARS.iloc[-shift:]))


@pytest.mark.parametrize("factor, shift", [c[1:] for c in SMOOTHED], ids=[c[0] for c in SMOOTHED])
def test_smoothers_are_marked_and_converge_with_the_minute_warm_up(factor, shift):
    assert factor.shift == shift
    assert use_dma(factor)
    assert np.isfinite(last(factor, BARS.iloc[-(shift + 1):]))
    warmed = last(factor, BARS.iloc[-(shift + 1 + 126):])
    assert warmed == pytest.approx(last(factor, BARS), rel=1e-3)


@pytest.mark.parametrize("factor", [SUM(V, 0), COUNT(C > O, 0), HHV(H, 0), LLV(L, 0)])
def test_all_bars_operators_cover_the_bars_they_are_given(factor):
    # N=0 means every bar available: no finite history would be "enough"
    assert factor.shift == 0 and not use_dma(factor)
    for n in (1, 30):
        assert np.isfinite(last(factor, BARS.iloc[-n:]))
    assert last(SUM(V, 0), BARS.iloc[-30:]) == BARS["volume"].iloc[-30:].sum()


@pytest.mark.parametrize("factor, expected", [
    (FIX(EMA(C, 3)), True),
    (FIX(MA(C, 3)), False),
    (C + FIX(SMA(C, 5, 1)), True),
    (UserDefinedLeafFactor("u", lambda oid, dates: dates), False),
    (RANK(C), False),
])
def test_use_dma_looks_into_every_part_of_the_tree(factor, expected):
    assert use_dma(factor) is expected


@pytest.mark.parametrize("factor, expected", [
    (RANK(C), True),
    (MA(RANK(C), 5) - C, True),
    (FIX(RANK(C)), True),
    (MACD(), False),
    (C, False),
])
def test_is_cross_sectional(factor, expected):
    assert is_cross_sectional(factor) is expected


def test_fixed_factor_is_a_leaf_that_needs_no_bars():
    fixed = FIX(MA(C, 5))
    assert isinstance(fixed, FixedFactor) and fixed.expr is fixed and fixed.shift == 0
    assert (MA(fixed, 3) + H).shift == 2
    with pytest.raises(TypeError):
        FIX(3)


def test_get_leaves_distinct_left_to_right_and_stable():
    raw = LeafFactor("close_unadjusted")
    fixed = FIX(MA(O, 3))
    factor = MA(C, 3) + IF(H > C, raw, fixed) - C * fixed + REF(L, 1)
    leaves = get_leaves(factor)
    assert leaves == [C, H, raw, fixed, L]
    assert list(leaves) == list(leaves)
    assert get_leaves(C) == [C]
    assert get_leaves(MAX(1, 2)) == []


def test_shared_sub_factors_are_walked_once():
    f = C
    for _ in range(60):  # 2**60 paths if shared parts were walked again
        f = f + f
    assert get_leaves(f) == [C] and not use_dma(f) and not is_cross_sectional(f)


def test_pricing_collections():
    for name in ("open", "high", "low", "close", "volume", "total_turnover"):
        leaf = getattr(Pricing, name)
        assert leaf in PRICING_FACTORS and leaf.name == name
        assert leaf == LeafFactor(name) and hash(leaf) == hash(LeafFactor(name))
        assert LeafFactor(name + "_unadjusted") in PRICING_FACTORS
        assert name + "_unadjusted" in UNADJUSTED_PRICING_FACTORS
    assert all(n.endswith("_unadjusted") for n in UNADJUSTED_PRICING_FACTORS)
    assert UserDefinedLeafFactor("close", lambda oid, dates: dates) not in PRICING_FACTORS


@pytest.fixture
def minute_host(monkeypatch):
    """A host whose history_bars answers the last bar_count rows of BARS: its proxy."""
    proxy = fake_host.BarsProxy({f: BARS[f].to_numpy() for f in BARS.columns})
    monkeypatch.setattr(intraday, "Environment", fake_host.Environment(env=fake_host.Env(data_proxy=proxy)))
    return proxy


@pytest.mark.parametrize("factor", [c[1] for c in FINITE if c[1] is not C] + [MA(O, 3) - LeafFactor("close_unadjusted")],
                         ids=[c[0] for c in FINITE if c[1] is not C] + ["unadjusted"])
def test_minute_path_gets_just_enough_bars(minute_host, factor):
    got = intraday.exec_intraday_factor(factor, "1m", "AAA", "T")
    assert [r[1] for r in minute_host.requests] == [factor.shift + 1] * len(minute_host.requests)
    assert got == pytest.approx(last(factor, BARS), rel=1e-12)


@pytest.mark.parametrize("factor", [c[1] for c in SMOOTHED], ids=[c[0] for c in SMOOTHED])
def test_minute_path_warms_smoothers_up(minute_host, factor):
    got = intraday.exec_intraday_factor(factor, "5m", "AAA", "T")
    [(_, count, _, _, adjust_type)] = minute_host.requests
    assert (count, adjust_type) == (factor.shift + 127, "post")
    assert got == pytest.approx(last(factor, BARS), rel=1e-3)


def test_walks_kept_on_a_node_answer_as_a_fresh_walk():
    # an operator node keeps its leaves, flags and shift after the first walk:
    # later answers equal the first, and the caller's list is its own
    from morvex import EMA, MA, REF, SMA
    from morvex.interface import LeafFactor
    from morvex.utils import get_leaves, is_cross_sectional, use_dma, use_full_history

    close, high = LeafFactor("close"), LeafFactor("high")
    shared = MA(close, 5)
    factors = [shared, EMA(shared - REF(high, 3), 7) / shared, SMA(close, 6, 1) + high, close]
    for factor in factors:
        first = [get_leaves(factor), is_cross_sectional(factor), use_dma(factor), use_full_history(factor),
                 factor.shift]
        leaves = get_leaves(factor)
        leaves.append("mine")
        assert [get_leaves(factor), is_cross_sectional(factor), use_dma(factor), use_full_history(factor),
                factor.shift] == first
        assert get_leaves(factor) is not get_leaves(factor)
    assert get_leaves(factors[1]) == [close, high] and factors[1].shift == 5 - 1 + 7 - 1
    assert use_dma(factors[1]) and not use_dma(shared)
