"""The minute frequencies of a run's registered indicators, checked once
init has run.

The plug-in takes any frequency that ends in "m" when an indicator is
registered and finds out at its first read whether bars of it exist, which
may be late in a run, behind a condition, or never. The host knows what it
can serve ("<N>m" with N from 1 to 240, on data that hold minute bars), so
it refuses such a run before its first bar.
"""
from .data.data_proxy import parse_frequency
from .utils.exception import VTInvalidArgument

# the hint the plug-in gives beside its own refusal of a frequency
FREQUENCY_HINT = 'a minute frequency is "<N>m", as "15m" (an hour is "60m", not "1h"); a day is "1d"'


def registered_indicators(mods):
    """(name, factor, freq) of every indicator the mods' decks hold, in order
    of registration. A deck is a mod's ``_signal_deck`` with a ``_factors``
    mapping of name -> (factor, freq); a mod without one has none."""
    found = []
    for mod in mods:
        factors = getattr(getattr(mod, "_signal_deck", None), "_factors", None)
        if not hasattr(factors, "items"):
            continue
        for name, entry in list(factors.items()):
            if isinstance(entry, tuple) and len(entry) == 2:
                found.append((name, entry[0], entry[1]))
    return found


def check_minute_frequencies(env):
    """Refuses (VTInvalidArgument, with the hint in its notes) the first
    registered minute indicator whose frequency no bar of the run's data
    can answer."""
    data = env.data_proxy.source
    for name, _, freq in registered_indicators(getattr(env, "mods", ())):
        if not isinstance(freq, str):
            continue  # nothing the plug-in registers
        text = str.__str__(freq)  # the characters themselves, whatever a str subclass's methods say
        if text == "1d" or not text.endswith("m"):
            continue
        try:
            parse_frequency(text)
        except VTInvalidArgument:
            raise _refusal("indicator {!r} has freq {!r}, which no bar can answer: minute bars are \"<N>m\" "
                           "with N from 1 to 240".format(name, text)) from None
        if len(data.minute_calendar) == 0:
            raise _refusal("indicator {!r} has freq {!r}, but there are no minute bars in {}".format(
                name, text, data.description))


def _refusal(message):
    exc = VTInvalidArgument(message)
    # add_note appends to __notes__ and is new in 3.11 (Objects/exceptions.c, 3.11,
    # BaseException_add_note); the list set directly reads the same on every version
    exc.__notes__ = [FREQUENCY_HINT]
    return exc
