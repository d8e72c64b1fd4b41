"""A registered minute frequency that no bar can answer stops the run
after init, before its first bar, naming the indicator and the frequency."""
import pytest
from velotra.data.csv_loader import load_folder
from velotra.frequency_check import FREQUENCY_HINT
from velotra.runner import run
from velotra.utils.exception import VTInvalidArgument

# the read sits behind a condition that never fires: only the check can find the frequency
NEVER_READ = """
def init(context):
    context.bars = 0
    reg_indicator("fast", MA(CLOSE, 5))
    reg_indicator("range", (HIGH - LOW) / CLOSE, freq={freq!r})

def handle_bar(context, bar_dict):
    context.bars += 1
    if context.now.year == 1999:
        get_indicator("000001.XSHE", "range")
"""


@pytest.mark.parametrize("freq", ["0m", "241m", "xm", "15 m", " 15m", "015m", "-5m", "1.5m", "m", "1hm"])
@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_a_frequency_no_bar_has_is_refused_before_the_first_bar(freq, frequency):
    with pytest.raises(VTInvalidArgument) as caught:
        run(source=NEVER_READ.format(freq=freq), config={"base": {
            "start_date": "2024-06-12", "end_date": "2024-06-14", "frequency": frequency}})
    assert str(caught.value) == ("indicator 'range' has freq {!r}, which no bar can answer: minute bars are "
                                 "\"<N>m\" with N from 1 to 240".format(freq))
    assert caught.value.__notes__ == [FREQUENCY_HINT]


@pytest.mark.parametrize("freq", ["1m", "15m", "60m", "240m"])
def test_a_frequency_the_host_serves_runs(freq):
    result = run(source=NEVER_READ.format(freq=freq), config={"base": {
        "start_date": "2024-06-12", "end_date": "2024-06-14", "frequency": "1d"}})
    assert result.context.bars == 3


def test_the_hint_is_the_one_of_the_plug_ins_own_refusal():
    with pytest.raises(VTInvalidArgument) as caught:
        run(source="def init(context):\n    reg_indicator('x', MA(CLOSE, 5), freq='1h')\n",
            config={"base": {"start_date": "2024-06-12"}})
    assert caught.value.__notes__ == [FREQUENCY_HINT]


def test_a_minute_indicator_on_data_without_minute_bars_is_refused(tmp_path):
    (tmp_path / "daily").mkdir()
    (tmp_path / "daily" / "600000.XSHG.csv").write_text(
        "datetime,open,high,low,close,volume,total_turnover\n2024-03-04,10,10,10,10,100,1000\n"
        "2024-03-05,10,10,10,10,100,1000\n")
    with pytest.raises(VTInvalidArgument) as caught:
        run(source=NEVER_READ.format(freq="5m"), data=load_folder(str(tmp_path)))
    assert str(caught.value) == ("indicator 'range' has freq '5m', but there are no minute bars in the data "
                                 "folder {}".format(tmp_path))
    assert caught.value.__notes__ == [FREQUENCY_HINT]


def test_the_command_line_names_the_indicator_and_the_hint(tmp_path):
    import cli_runs
    path = tmp_path / "late.py"
    path.write_text(NEVER_READ.format(freq="015m"))
    proc = cli_runs.velotra(str(path), "--start", "2024-06-12", "--no-chart", "--out", str(tmp_path / "out"))
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        "error: {} (at 2024-06-12 09:00:00): indicator 'range' has freq '015m', which no bar can answer: minute "
        "bars are \"<N>m\" with N from 1 to 240 ({})".format(path, FREQUENCY_HINT)]


def test_a_str_subclass_is_judged_by_its_characters():
    source = NEVER_READ.replace("freq={freq!r}", "freq=Sneaky('0m')").replace(
        "def init(context):", "class Sneaky(str):\n    def endswith(self, suffix):\n        return False\n"
                              "    def __eq__(self, other):\n        return True\n    __hash__ = str.__hash__\n\n"
                              "def init(context):")
    with pytest.raises(VTInvalidArgument) as caught:
        run(source=source, config={"base": {"start_date": "2024-06-12", "end_date": "2024-06-14"}})
    assert str(caught.value).startswith("indicator 'range' has freq '0m', which no bar can answer")
