"""The running environment: configuration, clock and data."""


class Environment(object):
    _instance = None

    def __init__(self, config, data_proxy=None):
        self.config = config
        self.data_proxy = data_proxy
        self.trading_dt = None
        self.calendar_dt = None
        self.mods = []
        Environment._instance = self

    @classmethod
    def get_instance(cls):
        """The environment of the current run."""
        if Environment._instance is None:
            raise RuntimeError("no velotra environment: no run is in progress")
        return Environment._instance

    @classmethod
    def clear_instance(cls):
        Environment._instance = None
