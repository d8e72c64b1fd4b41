"""A strategy's parameters: context variables with defaults in __config__,
overridden by --param, and the values --sweep reads."""
import pytest
from velotra import params
from velotra.runner import run
from velotra.utils.exception import VTConfigError

import cli_runs

STRATEGY = """
__config__ = {"base": {"start_date": "2024-06-03", "end_date": "2024-06-07"},
              "extra": {"context_vars": {"window": 3, "stock": "000002.XSHE", "weights": [0.5, 0.5],
                                         "limits": {"low": 1}}}}

def init(context):
    # set before init: init sees the run's values, and what it changes is the run's
    context.seen_in_init = (context.window, context.stock, list(context.weights), dict(context.limits))
    context.weights.append(0)

def handle_bar(context, bar_dict):
    plot("window", context.window)
"""


@pytest.mark.parametrize("text, expected", [
    ("window=5", ("window", 5)),
    ("window = 2.5", ("window", 2.5)),
    ("stock='600000.XSHG'", ("stock", "600000.XSHG")),
    ("stock=600000.XSHG", ("stock", "600000.XSHG")),  # no literal at all: the word as it is
    ("weights=[0.2, 0.8]", ("weights", [0.2, 0.8])),
    ("flag=False", ("flag", False)),
    ("nothing=None", ("nothing", None)),
    ("limits={'low': 2}", ("limits", {"low": 2})),
])
def test_a_param_is_a_python_literal(text, expected):
    assert params.parse_param(text) == expected


@pytest.mark.parametrize("text, message", [
    ("window", "--param 'window': use NAME=VALUE"),
    ("=5", "use NAME=VALUE"),
    ("window=1 O", "'1 O' is not a Python literal"),
    ("window=__import__('os').system('true')", "is not a Python literal"),  # read, never run
    ("window=5 + 5", "is not a Python literal"),
    ("2x=1", "'2x' is not a name a context attribute can take"),
    ("portfolio=1", "'portfolio' is the context's own attribute"),
    ("_run=1", "'_run' is the context's own attribute"),
])
def test_a_bad_param_is_refused(text, message):
    with pytest.raises(VTConfigError) as info:
        params.parse_param(text)
    assert message in str(info.value)


@pytest.mark.parametrize("text, values", [
    ("fast=5,10,20", [5, 10, 20]),
    ("fast=5:30:5", [5, 10, 15, 20, 25, 30]),  # the end is included when a step reaches it
    ("fast=5:28:5", [5, 10, 15, 20, 25]),
    ("fast=3:5", [3, 4, 5]),
    ("fast=7:7", [7]),
    ("rate=0.1:0.5:0.1", [0.1, 0.2, 0.3, 0.4, 0.5]),  # each value from the start: no float drift
    ("fast=2,5:15:5,40", [2, 5, 10, 15, 40]),
    ("stock='000001.XSHE','600519.XSHG'", ["000001.XSHE", "600519.XSHG"]),
    ("stock=000001.XSHE,600519.XSHG", ["000001.XSHE", "600519.XSHG"]),
    ("pair=(1, 2),(3, 4)", [(1, 2), (3, 4)]),
    ("on=True,False", [True, False]),
])
def test_sweep_values_lists_and_ranges(text, values):
    name, found = params.parse_sweep(text)
    assert found == values and [type(v) for v in found] == [type(v) for v in values]


@pytest.mark.parametrize("text, message", [
    ("fast=", "--sweep fast: no values"),
    ("fast=5:1", "the end is below the start"),
    ("fast=1:5:0", "the step must be positive"),
    ("fast=1:5:-1", "the step must be positive"),
    ("fast=5,10,5", "--sweep fast: 5 is given twice"),
    ("fast=5,,10", "an empty value"),
    ("fast=1:10000000", "values"),
])
def test_bad_sweep_values_are_refused(text, message):
    with pytest.raises(VTConfigError) as info:
        params.parse_sweep(text)
    assert message in str(info.value)


def test_the_grid_is_every_combination_the_first_name_slowest():
    assert params.grid([("a", [1, 2]), ("b", ["x", "y", "z"])]) == [
        {"a": 1, "b": "x"}, {"a": 1, "b": "y"}, {"a": 1, "b": "z"},
        {"a": 2, "b": "x"}, {"a": 2, "b": "y"}, {"a": 2, "b": "z"}]
    with pytest.raises(VTConfigError, match="more than once"):
        params.grid([("a", [1]), ("a", [2])])
    with pytest.raises(VTConfigError, match="runs is more than"):
        params.grid([("a", list(range(1000))), ("b", list(range(1000)))])


@pytest.mark.parametrize("run_type", ["backtest", "paper_trading"])
def test_context_vars_are_set_before_init_and_overridden_per_run(run_type):
    config = {"base": {"run_type": run_type}}
    default = run(source=STRATEGY, config=config)
    assert default.context.seen_in_init == (3, "000002.XSHE", [0.5, 0.5], {"low": 1})
    changed = run(source=STRATEGY, config=config, params={"window": 7, "limits": {"high": 9}})
    # a dict value replaces the default as a whole
    assert changed.context.seen_in_init == (7, "000002.XSHE", [0.5, 0.5], {"high": 9})
    assert list(changed.plots["window"].series) == [7] * 5
    # what a run does to a value does not reach the defaults of the next run
    again = run(source=STRATEGY, config=config)
    assert again.context.seen_in_init == default.context.seen_in_init


@pytest.mark.parametrize("source, override, message", [
    (STRATEGY, {"windwo": 2}, "--param windwo: <strategy> has no context variable 'windwo' (it has limits, stock, "
                              "weights, window); did you mean window?"),
    ("def init(context): pass\n", {"window": 2}, "--param window: <strategy> has no context variables"),
    ('__config__ = {"extra": {"context_vars": [1]}}\n', None, "extra.context_vars must be a dict"),
    ('__config__ = {"extra": {"context_vars": {"now": 1}}}\n', None, "'now' is the context's own attribute"),
    # a typo of a number reads as a word, and a word is not a window
    (STRATEGY, {"window": "1O"}, "--param window='1O': the default of window in <strategy> is a number (3)"),
    (STRATEGY, {"window": True}, "the default of window in <strategy> is a number (3)"),
    (STRATEGY, {"stock": 600000}, "the default of stock in <strategy> is a string ('000002.XSHE')"),
    (STRATEGY, {"weights": {"a": 1}}, "the default of weights in <strategy> is a list ([0.5, 0.5])"),
])
def test_unknown_and_bad_context_vars_are_refused_by_name(source, override, message):
    with pytest.raises(VTConfigError) as info:
        run(source=source, params=override)
    assert message in str(info.value)


def test_the_command_line_refuses_an_unknown_param_before_any_run(tmp_path):
    path = tmp_path / "s.py"
    path.write_text(STRATEGY)
    proc = cli_runs.velotra(str(path), "--param", "windw=5", "--out", str(tmp_path / "out"))
    assert proc.returncode == 2
    assert proc.stderr.strip() == ("error: --param windw: {} has no context variable 'windw' (it has limits, "
                                   "stock, weights, window); did you mean window?".format(path))
    assert not (tmp_path / "out").exists()
    proc = cli_runs.velotra(str(path), "--param", "window=5", "--out", str(tmp_path / "out"), "--no-chart")
    assert proc.returncode == 0, proc.stderr
    assert "window" in proc.stdout and "5" in proc.stdout
