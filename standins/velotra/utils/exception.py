"""Exceptions the host raises to strategies."""


class VTException(Exception):
    """Base of the host's own errors."""


class VTInvalidArgument(VTException):
    """A strategy passed a bad argument to an API function."""


class VTPhaseError(VTException):
    """An API function was called in a phase that does not admit it."""


class VTDataError(VTException):
    """Bars or a data folder that the host cannot use."""


class VTConfigError(VTException):
    """A run configuration that the host cannot run (dates, frequency, ...)."""


class VTStateError(VTException):
    """A paper run cannot keep the strategy's context for the next trading day."""
