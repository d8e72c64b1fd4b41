"""Floors run inline: a path's host operations as statements of the
measuring loop itself, so that the floor pays no call of its own (a C
extension's entry point is the extension's own cost, not the host's).

    Inline(source, names)   source: the statements of one run (names: what
                            they read, bound as locals of the loop)
    .loop(n)                runs them n times (what bench/callgrind.py and
                            bench/realistic_cache_hit.py measure)
    ()                      runs them once, in a call (the timing table)
"""
import itertools
import textwrap

# The daily cache hit: the environment and date calls, the registry lookup,
# the key, the membership test and the subscripts, each read of the host and
# of the deck's attributes as the read must make it (any may be a property or
# rebound); nothing else.
BACKTEST_HIT = """
env = Environment.get_instance()
date = env.data_proxy.get_previous_trading_date(env.trading_dt)
deck._factors[name]
key = (order_book_id, name)
key in deck._cache
deck._cache[key][date]
"""
PAPER_HIT = """
env = Environment.get_instance()
env.data_proxy.get_previous_trading_date(env.trading_dt)
deck._factors[name]
key = (order_book_id, name)
key in deck._cache
deck._cache[key]
"""


class Inline(object):
    def __init__(self, source, names):
        body = textwrap.dedent(source).strip("\n")
        bind = "".join("    {0} = _names[{0!r}]\n".format(n) for n in sorted(names))
        code = ("def loop(_n):\n" + bind + "    for _ in range(_n):\n" + textwrap.indent(body, "        ") + "\n"
                "def once():\n" + bind + textwrap.indent(body, "    ") + "\n")
        space = {"_names": dict(names)}
        exec(compile(code, "<floor>", "exec"), space)
        self.loop, self._once = space["loop"], space["once"]

    def __call__(self):
        return self._once()


def read(deck, method, order_book_id, name):
    """deck.<method>(order_book_id, name) as a strategy's code makes the call:
    from its own bytecode, inline in the measuring loop as the floor is (no
    functools.partial or bound method of the harness's own in between)."""
    return Inline("deck.{}(order_book_id, name)".format(method),
                  {"deck": deck, "order_book_id": order_book_id, "name": name})


def reads_in_turn(deck, method, pairs):
    """The same over `pairs` in turn, a round of len(pairs) reads per run."""
    return Inline("for order_book_id, name in islice(turn, {}):\n    deck.{}(order_book_id, name)".format(
        len(pairs), method), {"deck": deck, "turn": itertools.cycle(pairs), "islice": itertools.islice})


def daily_hit(backtest, deck, environment, order_book_id, name):
    """The floor of deck._get_indicator(order_book_id, name) on a cache hit."""
    return Inline(BACKTEST_HIT if backtest else PAPER_HIT,
                  {"Environment": environment, "deck": deck, "order_book_id": order_book_id, "name": name})


def daily_hit_decorated(backtest, deck, environment, order_book_id, name, decorate):
    """The same behind the host's phase decorator: the decorator's wrapper
    around a C callable that does nothing (tuple), then the host operations."""
    names = {"Environment": environment, "deck": deck, "order_book_id": order_book_id, "name": name,
             "wrapped": decorate(tuple)}
    return Inline("wrapped()\n" + (BACKTEST_HIT if backtest else PAPER_HIT), names)
