"""Writes a data folder of generated bars (velotra.data.synthetic) in the
layout ``--data`` reads:

    python -m velotra --generate DIR --instruments N --days D --minute-days M --seed S
"""
import os
import sys
import time

EXIT_NOTHING = 2   # bad options: nothing was written
DEFAULTS = {"instruments": 20, "days": 500, "minute_days": 10, "seed": 1}


def write(folder, instruments, days, minute_days, seed):
    """Generates the data and writes them into ``folder``, which must not
    hold bars yet (a daily/ folder); returns the DataSource."""
    from .data.csv_loader import write_folder
    from .data.synthetic import generate
    from .utils.exception import VTConfigError
    folder = os.fspath(folder)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise VTConfigError("{} is not a folder".format(folder))
    if os.path.isdir(os.path.join(folder, "daily")):
        # the bars of two runs would mix: old files of instruments that the new data do not have stay
        raise VTConfigError("{} holds bars already (daily/); give a new folder".format(folder))
    source = generate(instruments, days, minute_days, seed)
    write_folder(source, folder)
    return source


def main(args):
    """The command line's --generate (options of velotra.cli); returns the exit status."""
    from .utils.exception import VTException
    started = time.time()
    given = {k: getattr(args, k, None) for k in DEFAULTS}
    options = {k: default if given[k] is None else given[k] for k, default in DEFAULTS.items()}
    try:
        source = write(args.generate, **options)
    except (VTException, ValueError, OSError) as exc:
        sys.stderr.write("error: --generate: {}\n".format(exc))
        return EXIT_NOTHING
    universe = source.universe()
    listed = int((universe["listed_date"] > universe["first_bar"].min()).sum())
    actions = sum(len(source.instrument(oid).actions) for oid in source.order_book_ids)
    print("wrote {} instruments to {}: daily bars {} .. {} ({} days), minute bars {}; {} corporate actions, "
          "{} listings inside the data; {:.1f} s".format(
              len(universe), args.generate, source.calendar[0].date(), source.calendar[-1].date(),
              len(source.calendar),
              "{} .. {}".format(source.minute_calendar[0].date(), source.minute_calendar[-1].date())
              if len(source.minute_calendar) else "none", actions, listed, time.time() - started))
    return 0
