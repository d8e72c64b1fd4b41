"""Execution phases: which API functions a strategy may call when."""
import functools

from .const import EXECUTION_PHASE
from .utils.exception import VTPhaseError


class ExecutionContext(object):
    """A stack of phases; the top one is the current phase."""

    _stack = [EXECUTION_PHASE.GLOBAL]

    def __init__(self, phase):
        self.phase = phase

    def __enter__(self):
        ExecutionContext._stack.append(self.phase)
        return self

    def __exit__(self, exc_type, exc, tb):
        ExecutionContext._stack.pop()
        return False

    @classmethod
    def get_active(cls):
        return cls._stack[-1]

    @staticmethod
    def enforce_phase(*phases):
        """Decorator: the function may only run in one of ``phases``."""
        allowed = tuple(phases)
        for p in allowed:
            if not isinstance(p, EXECUTION_PHASE):
                raise TypeError("enforce_phase expects EXECUTION_PHASE members, got {!r}".format(p))

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                phase = ExecutionContext.get_active()
                if phase not in allowed:
                    raise VTPhaseError("{} may not be called in phase {} (allowed: {})".format(
                        getattr(func, "__name__", func), phase.name,
                        ", ".join(p.name for p in allowed)))
                return func(*args, **kwargs)
            wrapper.allowed_phases = allowed
            return wrapper
        return decorator
