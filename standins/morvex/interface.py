"""Factor classes: a factor is an expression over leaves, built with operators.

Expression tree shapes (what evaluators walk):
  - a number: a constant;
  - a ``LeafFactor``: a data series, looked up by the leaf itself;
  - a 2-tuple ``(func, args)``: ``func(*evaluated args)``;
  - anything else: a literal passed to an operator unchanged.
"""
import abc
import numbers


class AbstractFactor(abc.ABC):
    """Base of every factor. ``shift`` is how many bars before the current one
    the factor needs (0 for a leaf); ``expr`` is the root of its tree."""

    @property
    @abc.abstractmethod
    def expr(self):
        """Root of the expression tree."""

    @property
    @abc.abstractmethod
    def shift(self):
        """Extra past bars needed beyond the current one."""

    # arithmetic builds operator nodes; comparisons too, except == and != which
    # keep their ordinary meaning so that factors can be dictionary keys
    def __add__(self, other):
        return _binary("add", self, other)

    def __radd__(self, other):
        return _binary("add", other, self)

    def __sub__(self, other):
        return _binary("sub", self, other)

    def __rsub__(self, other):
        return _binary("sub", other, self)

    def __mul__(self, other):
        return _binary("mul", self, other)

    def __rmul__(self, other):
        return _binary("mul", other, self)

    def __truediv__(self, other):
        return _binary("truediv", self, other)

    def __rtruediv__(self, other):
        return _binary("truediv", other, self)

    def __pow__(self, other):
        return _binary("pow", self, other)

    def __rpow__(self, other):
        return _binary("pow", other, self)

    def __gt__(self, other):
        return _binary("gt", self, other)

    def __ge__(self, other):
        return _binary("ge", self, other)

    def __lt__(self, other):
        return _binary("lt", self, other)

    def __le__(self, other):
        return _binary("le", self, other)

    def __and__(self, other):
        return _binary("and_", self, other)

    def __rand__(self, other):
        return _binary("and_", other, self)

    def __or__(self, other):
        return _binary("or_", self, other)

    def __ror__(self, other):
        return _binary("or_", other, self)

    def __neg__(self):
        return CombinedFactor(_ops().neg, (self,), name="-")

    def __abs__(self):
        return CombinedFactor(_ops().abs_, (self,), name="abs")


def _ops():
    from . import ops
    return ops


_INFIX = {"add": "+", "sub": "-", "mul": "*", "truediv": "/", "pow": "**", "gt": ">", "ge": ">=",
          "lt": "<", "le": "<=", "and_": "&", "or_": "|"}


def _binary(op_name, left, right):
    return CombinedFactor(getattr(_ops(), op_name), (left, right), name=_INFIX[op_name])


class LeafFactor(AbstractFactor):
    """A data series by name (a pricing field such as ``close``). Leaves are
    equal and hash alike when their class and name are equal."""

    def __init__(self, name):
        if not isinstance(name, str):
            raise TypeError("leaf name must be a str, got {!r}".format(name))
        self._name = name

    @property
    def name(self):
        return self._name

    @property
    def expr(self):
        return self

    @property
    def shift(self):
        return 0

    def __eq__(self, other):
        return type(other) is type(self) and other._name == self._name

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        # equal leaves have equal names; the class is told apart by __eq__.
        # (Hashed at every read of a minute indicator: no tuple built for it.)
        return hash(self._name)

    def __repr__(self):
        return "{}({!r})".format(type(self).__name__, self._name)


class UserDefinedLeafFactor(LeafFactor):
    """A leaf whose daily series a user function computes:
    ``func(order_book_id, dates)`` returns one value per date."""

    def __init__(self, name, func):
        super(UserDefinedLeafFactor, self).__init__(name)
        self._func = func

    @property
    def func(self):
        return self._func


class CombinedFactor(AbstractFactor):
    """An operator applied to factors and constants.

    ``window`` is how many bars the operator itself looks back (beyond the
    current one); ``dma`` marks recursive smoothing that wants a long warm-up;
    ``full_history`` marks operators over every bar so far (N=0), which an
    evaluation must run from the instrument's first bar;
    ``cross_sectional`` marks operators that look across instruments;
    ``name`` is what ``repr`` shows (the kernel's name by default).
    """

    def __init__(self, func, args, window=0, dma=False, cross_sectional=False, name=None, full_history=False):
        if int(window) < 0:
            raise ValueError("window must not be negative, got {!r}".format(window))
        self._func = func
        self._name = name or getattr(func, "__name__", "op")
        self._args = tuple(args)
        self._window = int(window)
        self._dma = bool(dma)
        self._cross_sectional = bool(cross_sectional)
        self._full_history = bool(full_history)
        self._expr = (func, tuple(_expr_of(a) for a in self._args))
        # what walks over the tree find (leaves, flags, shift), kept on first
        # use: a node and everything below it never change
        self._walks = {}

    @property
    def func(self):
        return self._func

    @property
    def args(self):
        return self._args

    @property
    def window(self):
        return self._window

    @property
    def dma(self):
        return self._dma

    @property
    def cross_sectional(self):
        return self._cross_sectional

    @property
    def full_history(self):
        return self._full_history

    @property
    def expr(self):
        return self._expr

    @property
    def shift(self):
        found = self._walks.get("shift")
        if found is None:
            inner = max((a.shift for a in self._args if isinstance(a, AbstractFactor)), default=0)
            found = self._walks["shift"] = inner + self._window
        return found

    def __repr__(self):
        args = [repr(a) for a in self._args]
        if self._name in _INFIX.values() and len(args) == 2:
            return "({} {} {})".format(args[0], self._name, args[1])
        if self._name == "-" and len(args) == 1:
            return "-{}".format(args[0])
        return "{}({})".format(self._name, ", ".join(args))


def _expr_of(arg):
    if isinstance(arg, AbstractFactor):
        return arg.expr
    if isinstance(arg, numbers.Real) or isinstance(arg, str) or arg is None:
        return arg
    raise TypeError("factor operand must be a factor, a number or a str, got {!r}".format(arg))
