"""Cash, positions, orders, trades and the ledger of one account.

Market orders fill at once at the close of the current bar (raw prices),
all or nothing, under the trading rules (TradingRules, from the run's
configuration; the defaults are those of the Shanghai and Shenzhen stock
exchanges):

- buys in whole lots (100 shares); sells in whole lots, or including the
  whole odd remainder of the holding (after a bonus issue, say) at once;
- shares bought on a day can be sold from the next trading day on (T+1);
- commission at a rate of the traded value, at least a minimum per order;
  stamp duty on sells at the rate in force on the trade date; a transfer
  fee at a rate of the traded value on both sides; each fee and tax is
  charged in cents, rounded half up (``cents``), as brokers bill them;
- a buy needs the cash for the shares and its costs, a sell needs sellable
  shares (no short selling);
- with price limits, a buy at the day's limit-up price and a sell at its
  limit-down price are refused (the queue at the limit is not modelled).

A refused order is recorded with its reason. Corporate actions reach the
holding on their ex-date: bonus shares and splits as whole shares (a
fraction of a share is dropped), cash dividends credited in full on their
pay date (until then a receivable, part of the account's value). The tax on
a dividend is charged when the shares that earned it are sold, first bought
first sold, at the rate of their holding period (by default 20 % for a
month or less, 10 % up to a year, nothing beyond); shares still held at the
end owe none yet.
"""
import collections
import decimal
import math

import pandas as pd

Trade = collections.namedtuple("Trade", "datetime order_book_id side quantity price commission tax transfer_fee "
                                         "dividend_tax")
Trade.__new__.__defaults__ = (0.0, 0.0)
Order = collections.namedtuple("Order", "datetime order_book_id quantity status price reason")
# one line of the account's history: kind is BUY, SELL, REFUSED, SHARES
# (bonus shares or a split), DIVIDEND (announced on the ex-date, a receivable)
# or PAID (the dividend credited); amount is the change of cash
LedgerEntry = collections.namedtuple("LedgerEntry", "datetime kind order_book_id quantity price amount note")

FILLED = "filled"
REJECTED = "rejected"

# the stamp duty on sells: rate in force from each date on
DEFAULT_STAMP_DUTY = {"2008-09-19": 0.001, "2023-08-28": 0.0005}
# the transfer fee of both exchanges since 2022-04-29, of the traded value, on both sides
DEFAULT_TRANSFER_FEE = 0.00001
# the tax on dividends by holding period: held up to this many months, this rate; longer: none
DEFAULT_DIVIDEND_TAX = {1: 0.2, 12: 0.1}


_CENT = decimal.Decimal("0.01")


def cents(amount, times=None):
    """``amount`` (times ``times``) rounded to the cent, half up, as brokers
    bill fees. Each float enters as the decimal of its shortest repr and the
    product is exact, so 298155 * 0.0003 is 89.4465 and bills 89.45 (the
    float product is 89.44649999... and round() gives 89.44; round(2.675, 2)
    gives 2.67)."""
    d = decimal.Decimal(repr(float(amount)))
    if times is not None:
        d *= decimal.Decimal(repr(float(times)))
    return float(d.quantize(_CENT, rounding=decimal.ROUND_HALF_UP))


class TradingRules(object):
    """Lot size, T+1, costs, taxes and price limits (see the module's doc)."""

    def __init__(self, lot_size=100, t_plus_one=True, commission_rate=0.0003, min_commission=5.0,
                 stamp_duty=None, transfer_fee=DEFAULT_TRANSFER_FEE, dividend_tax=None, price_limits=True):
        self.lot_size = int(lot_size)
        self.t_plus_one = bool(t_plus_one)
        self.commission_rate = float(commission_rate)
        self.min_commission = float(min_commission)
        schedule = DEFAULT_STAMP_DUTY if stamp_duty is None else stamp_duty
        pairs = schedule.items() if isinstance(schedule, dict) else schedule
        self.stamp_duty = sorted((pd.Timestamp(day).normalize(), float(rate)) for day, rate in pairs)
        self.transfer_fee = float(transfer_fee)
        brackets = DEFAULT_DIVIDEND_TAX if dividend_tax is None else dividend_tax
        pairs = brackets.items() if isinstance(brackets, dict) else brackets
        self.dividend_tax = sorted((int(months), float(rate)) for months, rate in pairs)
        self.price_limits = bool(price_limits)

    @classmethod
    def from_config(cls, base):
        return cls(base.lot_size, base.t_plus_one, base.commission_rate, base.min_commission, base.stamp_duty,
                   base.transfer_fee, base.dividend_tax, base.price_limits)

    def dividend_tax_rate(self, bought, sold):
        """The rate on a dividend of shares bought on ``bought`` and sold on
        ``sold``: held from the purchase to the day before the sale."""
        last = pd.Timestamp(sold).normalize() - pd.Timedelta(days=1)
        for months, rate in self.dividend_tax:
            if last <= bought + pd.DateOffset(months=months):
                return rate
        return 0.0

    def commission(self, value):
        """In cents: the rate's share of ``value``, at least the minimum."""
        if not value:
            return 0.0
        return max(cents(value, self.commission_rate), cents(self.min_commission))

    def fees(self, dt, value, sell):
        """(commission, stamp duty, transfer fee) of a trade of ``value``, each in cents."""
        tax = cents(value, self.stamp_duty_rate(dt)) if sell else 0.0
        return self.commission(value), tax, cents(value, self.transfer_fee)

    def stamp_duty_rate(self, dt):
        day = pd.Timestamp(dt).normalize()
        rate = 0.0
        for since, r in self.stamp_duty:
            if since <= day:
                rate = r
        return rate


class Position(object):
    __slots__ = ("order_book_id", "quantity", "avg_price", "last_price", "bought_today", "bought_on", "lots")

    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        self.quantity = 0.0
        self.avg_price = 0.0
        self.last_price = float("nan")
        self.bought_today = 0.0  # shares bought on the date bought_on
        self.bought_on = None
        self.lots = []  # [buy date, shares, dividends they earned], oldest first: the dividend tax on a sale

    @property
    def market_value(self):
        return self.quantity * self.last_price if self.quantity else 0.0

    def sellable_on(self, day):
        if self.bought_on is not None and self.bought_on == day:
            return self.quantity - self.bought_today
        return self.quantity

    def __repr__(self):
        return "Position({}, quantity={:g}, avg_price={:.4f})".format(
            self.order_book_id, self.quantity, self.avg_price)


class Portfolio(object):
    def __init__(self, cash, rules, price_of):
        self.starting_cash = float(cash)
        self.cash = float(cash)
        self.rules = rules if isinstance(rules, TradingRules) else TradingRules(commission_rate=rules)
        self._price_of = price_of  # order_book_id -> the current raw price
        self._positions = {}
        self.receivables = []  # [pay date, order_book_id, amount] of dividends not paid yet
        self.trades = []
        self.orders = []
        self.ledger = []

    @property
    def commission_rate(self):
        return self.rules.commission_rate

    def set_price_source(self, price_of):
        self._price_of = price_of

    @property
    def positions(self):
        """Open positions by instrument, their last prices brought up to date."""
        for pos in self._positions.values():
            pos.last_price = self._price_of(pos.order_book_id)
        return {oid: pos for oid, pos in self._positions.items() if pos.quantity}

    def quantity(self, order_book_id):
        pos = self._positions.get(order_book_id)
        return pos.quantity if pos else 0.0

    def sellable(self, order_book_id, dt):
        """Shares of ``order_book_id`` that may be sold at ``dt``."""
        pos = self._positions.get(order_book_id)
        if not pos:
            return 0.0
        return pos.sellable_on(pd.Timestamp(dt).normalize()) if self.rules.t_plus_one else pos.quantity

    @property
    def market_value(self):
        return sum(pos.market_value for pos in self.positions.values())

    @property
    def receivable(self):
        return sum(amount for _, _, amount in self.receivables)

    @property
    def total_value(self):
        return self.cash + self.receivable + self.market_value

    def execute(self, dt, order_book_id, quantity, price, limits=None):
        """Fills a market order of ``quantity`` shares (negative: sell) at
        ``price``, or refuses it; the Order either way. ``limits``: the day's
        (reference, rate, limit_down, limit_up), raw, or None."""
        reason = self._refusal(dt, order_book_id, quantity, price, limits)
        if reason:
            return self._refuse(dt, order_book_id, quantity, price, reason)
        value = cents(abs(quantity), price)  # whole shares at a price in cents, without the float product's noise
        commission, tax, fee = self.rules.fees(dt, value, quantity < 0)
        pos = self._positions.setdefault(order_book_id, Position(order_book_id))
        day = pd.Timestamp(dt).normalize()
        dividend_tax = 0.0
        if quantity > 0:
            pos.avg_price = (pos.avg_price * pos.quantity + value) / (pos.quantity + quantity)
            if pos.bought_on != day:
                pos.bought_on, pos.bought_today = day, 0.0
            pos.bought_today += quantity
            pos.lots.append([day, float(quantity), 0.0])
            amount = -(value + commission + fee)
        else:
            dividend_tax = cents(self._sell_lots(pos, -quantity, day))
            amount = value - commission - tax - fee - dividend_tax
        amount = cents(amount)
        self.cash = cents(self.cash + amount)
        pos.quantity += quantity
        if abs(pos.quantity) < 1e-9:
            pos.quantity = 0.0
            pos.avg_price = 0.0
            pos.lots = []
        side = "BUY" if quantity > 0 else "SELL"
        self.trades.append(Trade(dt, order_book_id, side, abs(quantity), price, commission, tax, fee, dividend_tax))
        costs = ["commission {:.2f}".format(commission)]
        for what, paid in (("stamp duty", tax), ("transfer fee", fee), ("dividend tax", dividend_tax)):
            if paid:
                costs.append("{} {:.2f}".format(what, paid))
        self.ledger.append(LedgerEntry(dt, side, order_book_id, abs(quantity), price, amount, ", ".join(costs)))
        return self._record(dt, order_book_id, quantity, FILLED, price, "")

    def _sell_lots(self, pos, shares, day):
        """Takes ``shares`` off the oldest lots; the tax on the dividends they earned."""
        tax = 0.0
        while shares > 1e-9 and pos.lots:
            lot = pos.lots[0]
            taken = min(shares, lot[1])
            earned = lot[2] * taken / lot[1]
            tax += earned * self.rules.dividend_tax_rate(lot[0], day)
            lot[1] -= taken
            lot[2] -= earned
            shares -= taken
            if lot[1] <= 1e-9:
                pos.lots.pop(0)
        return tax

    def _refusal(self, dt, order_book_id, quantity, price, limits=None):
        """Why an order cannot fill, or ''."""
        rules = self.rules
        lot = rules.lot_size
        if quantity == 0:
            return "zero quantity"
        if quantity != int(quantity):
            return "{:g} is not a whole number of shares".format(abs(quantity))
        if not (price > 0) or math.isnan(price):
            return "no bar to trade on"
        if limits is not None and rules.price_limits:
            ref, rate, down, up = limits
            if quantity > 0 and price >= up - 1e-9:
                return "price limit: a buy at the limit-up price {:.2f} ({:g} % over {:.2f}) is not filled".format(
                    up, rate * 100, ref)
            if quantity < 0 and price <= down + 1e-9:
                return "price limit: a sell at the limit-down price {:.2f} ({:g} % under {:.2f}) is not " \
                       "filled".format(down, rate * 100, ref)
        shares = abs(quantity)
        held = self.quantity(order_book_id)
        if quantity > 0:
            if shares % lot:
                return "buy of {:,.0f} shares: buys are whole lots of {}".format(shares, lot)
            value = cents(shares, price)
            commission, _, fee = rules.fees(dt, value, False)
            needed = cents(value + commission + fee)
            if needed > self.cash + 1e-9:
                return "not enough cash ({:,.2f} needed, {:,.2f} available)".format(needed, self.cash)
            return ""
        if shares > held + 1e-9:
            return "only {:,.0f} shares held".format(held)
        sellable = self.sellable(order_book_id, dt)
        if shares > sellable + 1e-9:
            return "T+1: {:,.0f} of the {:,.0f} shares held were bought today and can be sold from the next " \
                   "trading day; {:,.0f} sellable now".format(held - sellable, held, sellable)
        odd = held % lot
        if shares % lot and shares % lot != odd:
            if odd:
                return "sell of {:,.0f} shares: sells are whole lots of {}, or include the whole odd remainder " \
                       "of {:,.0f} shares".format(shares, lot, odd)
            return "sell of {:,.0f} shares: sells are whole lots of {}".format(shares, lot)
        return ""

    def apply_action(self, day, order_book_id, action):
        """An ex-date: bonus shares or a split as whole shares; a cash
        dividend for the shares held, paid on its pay date."""
        pos = self._positions.get(order_book_id)
        if not pos or not pos.quantity:
            return
        held = pos.quantity
        for entry in pos.lots:  # the dividend is on the shares held before the ex-date
            entry[2] += entry[1] * action.cash_per_share
        if action.shares_per_share != 1.0:
            # whole shares only: held * 1.1 of a bonus issue rounds down
            new = float(math.floor(held * action.shares_per_share + 1e-6))
            pos.avg_price = pos.avg_price * held / new
            pos.quantity = new
            # new shares keep their old shares' holding period; the dropped fraction leaves the newest lot
            for entry in pos.lots:
                entry[1] *= action.shares_per_share
            pos.lots[-1][1] -= sum(entry[1] for entry in pos.lots) - new
            ratio = action.shares_per_share
            what = "{:g}-for-1 split".format(ratio) if ratio == int(ratio) else \
                "bonus issue of {:g} per 10".format(round((ratio - 1) * 10, 6))
            self.ledger.append(LedgerEntry(day, "SHARES", order_book_id, new - held, 0.0, 0.0,
                                           "{}: {:,.0f} shares become {:,.0f}".format(what, held, new)))
        if action.cash_per_share:
            amount = cents(held, action.cash_per_share)
            self.receivables.append([action.pay_date, order_book_id, amount])
            self.ledger.append(LedgerEntry(day, "DIVIDEND", order_book_id, held, action.cash_per_share, 0.0,
                                           "cash dividend {:g} per share on {:,.0f} shares, {:,.2f} paid on "
                                           "{}".format(action.cash_per_share, held, amount,
                                                       action.pay_date.date())))

    def pay_dividends(self, day):
        """Credits the dividends whose pay date has come."""
        due = [r for r in self.receivables if r[0] <= day]
        for entry in due:
            self.receivables.remove(entry)
            self.cash = cents(self.cash + entry[2])
            self.ledger.append(LedgerEntry(day, "PAID", entry[1], 0.0, 0.0, entry[2],
                                           "cash dividend credited"))

    def held_ids(self):
        return [oid for oid, pos in self._positions.items() if pos.quantity]

    def _refuse(self, dt, order_book_id, quantity, price, reason):
        self.ledger.append(LedgerEntry(dt, "REFUSED", order_book_id, quantity, price, 0.0, reason))
        return self._record(dt, order_book_id, quantity, REJECTED, price, reason)

    def _record(self, dt, order_book_id, quantity, status, price, reason):
        order = Order(dt, order_book_id, quantity, status, price, reason)
        self.orders.append(order)
        return order
