"""Cash, positions, orders and trades of one account.

Market orders fill at once at the close of the current bar (raw prices),
all or nothing: a buy needs the cash for the shares and the commission, a
sell needs the shares (no short selling). Splits and dividends reach the
positions through the adjustment factor: on an ex-date a holding of q
shares becomes q * r shares, r being that day's factor step, so a split
multiplies the shares and a dividend is reinvested at the ex-date price.
"""
import collections
import math

Trade = collections.namedtuple("Trade", "datetime order_book_id side quantity price commission")
Order = collections.namedtuple("Order", "datetime order_book_id quantity status price reason")

FILLED = "filled"
REJECTED = "rejected"


class Position(object):
    __slots__ = ("order_book_id", "quantity", "avg_price", "last_price")

    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        self.quantity = 0.0
        self.avg_price = 0.0
        self.last_price = float("nan")

    @property
    def market_value(self):
        return self.quantity * self.last_price if self.quantity else 0.0

    def __repr__(self):
        return "Position({}, quantity={:g}, avg_price={:.4f})".format(
            self.order_book_id, self.quantity, self.avg_price)


class Portfolio(object):
    def __init__(self, cash, commission_rate, price_of):
        self.starting_cash = float(cash)
        self.cash = float(cash)
        self.commission_rate = float(commission_rate)
        self._price_of = price_of  # order_book_id -> the current raw price
        self._positions = {}
        self.trades = []
        self.orders = []

    @property
    def positions(self):
        """Open positions by instrument, their last prices brought up to date."""
        for pos in self._positions.values():
            pos.last_price = self._price_of(pos.order_book_id)
        return {oid: pos for oid, pos in self._positions.items() if pos.quantity}

    def quantity(self, order_book_id):
        pos = self._positions.get(order_book_id)
        return pos.quantity if pos else 0.0

    @property
    def market_value(self):
        return sum(pos.market_value for pos in self.positions.values())

    @property
    def total_value(self):
        return self.cash + self.market_value

    def execute(self, dt, order_book_id, quantity, price):
        """Fills a market order of ``quantity`` shares (negative: sell) at
        ``price``, or rejects it; the Order either way."""
        if quantity == 0:
            return self._record(dt, order_book_id, 0.0, REJECTED, price, "zero quantity")
        if not (price > 0) or math.isnan(price):
            return self._record(dt, order_book_id, quantity, REJECTED, price, "no bar to trade on")
        value = abs(quantity) * price
        commission = value * self.commission_rate
        held = self.quantity(order_book_id)
        if quantity > 0 and value + commission > self.cash + 1e-9:
            return self._record(dt, order_book_id, quantity, REJECTED, price,
                                "not enough cash ({:.2f} needed, {:.2f} available)".format(
                                    value + commission, self.cash))
        if quantity < 0 and -quantity > held + 1e-9:
            return self._record(dt, order_book_id, quantity, REJECTED, price,
                                "only {:g} shares held".format(held))
        pos = self._positions.setdefault(order_book_id, Position(order_book_id))
        if quantity > 0:
            pos.avg_price = (pos.avg_price * pos.quantity + value) / (pos.quantity + quantity)
            self.cash -= value + commission
        else:
            self.cash += value - commission
        pos.quantity += quantity
        if abs(pos.quantity) < 1e-9:
            pos.quantity = 0.0
            pos.avg_price = 0.0
        self.trades.append(Trade(dt, order_book_id, "BUY" if quantity > 0 else "SELL", abs(quantity), price,
                                 commission))
        return self._record(dt, order_book_id, quantity, FILLED, price, "")

    def apply_factor_step(self, order_book_id, ratio):
        """An ex-date: the holding grows by the factor step ``ratio``."""
        pos = self._positions.get(order_book_id)
        if pos and pos.quantity and ratio != 1.0:
            pos.quantity *= ratio
            pos.avg_price /= ratio

    def held_ids(self):
        return [oid for oid, pos in self._positions.items() if pos.quantity]

    def _record(self, dt, order_book_id, quantity, status, price, reason):
        order = Order(dt, order_book_id, quantity, status, price, reason)
        self.orders.append(order)
        return order
