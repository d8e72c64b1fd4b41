"""Generated data of any size: N instruments of seeded daily and minute bars.

The bars are made as the embedded data's are (velotra.data.generator): a
market path with trending regimes, each instrument a beta to it plus noise
of its own, minute bars as a bridge from each day's open to its close, the
daily bar of a minute day their aggregate, no bar beyond its day's limits.
On top of that the universe has what real data have:

- codes over the boards: Shanghai and Shenzhen main board, ChiNext, STAR;
- corporate actions: cash dividends on about a third of the instruments,
  splits or bonus shares on about one in ten (adj_factor steps with them);
- suspensions: days without a bar (about one instrument in six, one or two
  spells of up to 15 days), and days of a bar at volume 0 with flat prices
  at the last close, as many vendors mark them (about one in twenty);
- listings inside the data (about one in twelve; instruments.csv has their
  listing date, the first bar; the others' listing dates lie before the
  data) and delistings (about one in thirty: the bars end early).

The same arguments give the same bars: the market path comes from the
seed, each instrument from the seed and its position.
"""
import numpy as np
import pandas as pd

from .bars import InstrumentBars
from .generator import START, _instrument, _market_returns, _within_limits, trading_dates
from .source import DataSource

# (code prefix, exchange) in the order instruments take them
PREFIXES = [("600", "XSHG"), ("000", "XSHE"), ("300", "XSHE"), ("688", "XSHG"), ("601", "XSHG"), ("002", "XSHE"),
            ("301", "XSHE"), ("603", "XSHG"), ("001", "XSHE"), ("605", "XSHG"), ("003", "XSHE"), ("689", "XSHG")]
MAX_INSTRUMENTS = len(PREFIXES) * 999
MIN_DAYS = 2


def order_book_ids(n):
    """The codes of ``n`` generated instruments: 600001.XSHG, 000001.XSHE, 300001.XSHE, 688001.XSHG, ..."""
    return ["{}{:03d}.{}".format(PREFIXES[i % len(PREFIXES)][0], i // len(PREFIXES) + 1, PREFIXES[i % len(PREFIXES)][1])
            for i in range(n)]


def calendar(days):
    """The first ``days`` trading days from the embedded data's first day on
    (its holidays; none known after 2024)."""
    end = pd.Timestamp(START) + pd.offsets.BDay(days + 60)
    return trading_dates(START, end)[:days]


def generate(instruments, days, minute_days, seed):
    """A DataSource of ``instruments`` generated instruments over ``days``
    trading days, the last ``minute_days`` of them with 1-minute bars."""
    check(instruments, days, minute_days, seed)
    dates = calendar(days)
    minute_dates = dates[len(dates) - max(minute_days, 1):]
    market = _market_returns(np.random.RandomState(seed), len(dates))
    bars = {}
    for i, oid in enumerate(order_book_ids(instruments)):
        bars[oid] = _one(np.random.RandomState([seed, i + 1]), oid, dates, minute_dates, minute_days, market)
    return DataSource(bars, description="generated data ({} instruments, seed {})".format(instruments, seed))


def check(instruments, days, minute_days, seed):
    """ValueError naming what is out of range."""
    for name, value, low, high in (("instruments", instruments, 1, MAX_INSTRUMENTS), ("days", days, MIN_DAYS, 20000),
                                   ("minute days", minute_days, 0, days), ("seed", seed, 0, 2 ** 32 - 1)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
            raise ValueError("{} must be a whole number from {} to {}, got {!r}".format(name, low, high, value))


def _one(rng, oid, dates, minute_dates, minute_days, market):
    n = len(dates)
    price0 = round(float(np.exp(rng.uniform(np.log(3.0), np.log(200.0)))), 2)
    vol = rng.uniform(0.012, 0.03)
    volume0 = float(np.exp(rng.uniform(np.log(2e6), np.log(1e8))))
    keep = np.ones(n, dtype=bool)
    listed = None
    if n >= 60 and rng.uniform() < 1 / 12.0:  # listed inside the data
        first = rng.randint(n // 5, n * 7 // 10)
        keep[:first] = False
        listed = dates[first]
    if n >= 60 and rng.uniform() < 1 / 30.0:  # delisted before its end
        keep[rng.randint(n * 8 // 10, n - 1):] = False
    if rng.uniform() < 1 / 6.0:  # suspended: days without a bar
        for _ in range(rng.randint(1, 3)):
            at = rng.randint(1, n)
            keep[at:at + rng.randint(1, 16)] = False
    kept = np.flatnonzero(keep)
    if len(kept) < 2:  # at least a bar and the one before a read
        keep[:] = True
        listed = None
        kept = np.arange(n)
    keep[kept[0]] = True

    # ex-dates on days with a bar whose day before has one too (the step of
    # adj_factor is explained by the close before the ex-date)
    eligible = [j for j in kept[1:] if keep[j - 1]]
    events = []
    if eligible and rng.uniform() < 1 / 3.0:
        events.append((dates[eligible[rng.randint(len(eligible))]], round(price0 * rng.uniform(0.004, 0.02), 3), 1.0))
    if eligible and rng.uniform() < 1 / 10.0:
        day = dates[eligible[rng.randint(len(eligible))]]
        if all(day != d for d, _, _ in events):
            events.append((day, 0.0, float(rng.choice([1.1, 1.2, 1.3, 1.5, 2.0]))))
    events.sort(key=lambda e: e[0])
    events = [(d.strftime("%Y-%m-%d"), cash, shares) for d, cash, shares in events]

    full = _instrument(rng, oid, dates, minute_dates, market, price0, vol, volume0, events, within_limits=False)
    daily = {k: v[keep] for k, v in full.daily.items()}
    minute = None
    if minute_days and full.minute is not None:
        days_of = full.minute["datetime"].astype("datetime64[D]")
        rows = np.isin(days_of, dates[keep].values.astype("datetime64[D]"))
        minute = {k: v[rows] for k, v in full.minute.items()}
    own = dates[keep]

    # a few days at volume 0, flat at the last close (before the minute days; not an ex-date)
    flat = []
    if rng.uniform() < 1 / 20.0:
        ex = set(pd.Timestamp(d) for d, _, _ in events)
        before = np.flatnonzero(own < minute_dates[0])
        for _ in range(rng.randint(1, 4)):
            if len(before) < 3:
                break
            j = int(before[rng.randint(1, len(before))])
            if own[j] in ex or (j + 1 < len(own) and own[j + 1] in ex):
                continue
            flat.append(j)
            daily["volume"][j] = daily["total_turnover"][j] = 0.0
    for _ in range(2 if flat else 1):  # (a flat day's price follows the clamped close before it)
        for j in sorted(flat):
            for f in ("open", "high", "low", "close"):
                daily[f][j] = daily["close"][j - 1]
        _within_limits(oid, own, daily, minute, full.actions, listed)
    return InstrumentBars(oid, daily, minute, full.actions, listed if listed is not None else _listed_before(rng, own))


def _listed_before(rng, own):
    """A listing date some years before the data (a weekday)."""
    return pd.Timestamp(own[0]) - pd.offsets.BDay(int(rng.randint(300, 6000)))
