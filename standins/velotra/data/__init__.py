"""Bars, calendar and the data proxy."""
from .source import DataSource, embedded_source  # noqa: F401
from .data_proxy import DataProxy  # noqa: F401
