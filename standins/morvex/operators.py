"""Operators: each builds a factor whose tree node calls a kernel of
``morvex.kernels``. X, A, B are factors (A and B may also be numbers where
noted), COND a factor used as a condition (nonzero is true), N a whole number
of bars. Warm-up positions without enough data are NaN."""
import numbers

from . import kernels
from .interface import AbstractFactor, CombinedFactor


def _bars(op, n, smallest=1):
    if isinstance(n, bool) or not isinstance(n, numbers.Integral):
        raise TypeError("{}: N must be a whole number of bars, got {!r}".format(op, n))
    if n < smallest:
        raise ValueError("{}: N must be at least {}, got {}".format(op, smallest, n))
    return int(n)


def _factor(op, x, what="X"):
    if not isinstance(x, AbstractFactor):
        raise TypeError("{}: {} must be a factor, got {!r}".format(op, what, x))
    return x


def _operand(op, x, what):
    if not isinstance(x, (AbstractFactor, numbers.Real)) or isinstance(x, bool):
        raise TypeError("{}: {} must be a factor or a number, got {!r}".format(op, what, x))
    return x


def _op(name, kernel, args, window=0, dma=False, full_history=False):
    return CombinedFactor(kernel, args, window=window, dma=dma, name=name, full_history=full_history)


def MA(X, N):
    """MA(X, N): simple moving average, (X + X[1] + ... + X[N-1]) / N."""
    N = _bars("MA", N)
    return _op("MA", kernels.ma, (_factor("MA", X), N), window=N - 1)


def SMA(X, N, M=1):
    """SMA(X, N, M=1): recursive average Y = (M*X + (N-M)*Y') / N, 0 < M <= N; NaN for the first N-1 bars."""
    N = _bars("SMA", N)
    M = _bars("SMA", M)
    if M > N:
        raise ValueError("SMA: M must not exceed N, got N={}, M={}".format(N, M))
    return _op("SMA", kernels.sma, (_factor("SMA", X), N, M), window=N - 1, dma=True)


def EMA(X, N):
    """EMA(X, N): exponential average Y = (2*X + (N-1)*Y') / (N+1); NaN for the first N-1 bars."""
    N = _bars("EMA", N)
    return _op("EMA", kernels.ema, (_factor("EMA", X), N), window=N - 1, dma=True)


def WMA(X, N):
    """WMA(X, N): weighted average (N*X + (N-1)*X[1] + ... + 1*X[N-1]) / (N*(N+1)/2)."""
    N = _bars("WMA", N)
    return _op("WMA", kernels.wma, (_factor("WMA", X), N), window=N - 1)


def SUM(X, N):
    """SUM(X, N): X + X[1] + ... + X[N-1]; N=0 sums every bar so far."""
    N = _bars("SUM", N, smallest=0)
    return _op("SUM", kernels.sum_, (_factor("SUM", X), N), window=max(N - 1, 0),
               full_history=N == 0)


def ABS(X):
    """ABS(X): absolute value |X|."""
    return _op("ABS", kernels.abs_, (_factor("ABS", X),))


def STD(X, N):
    """STD(X, N): sample standard deviation of the last N values, sqrt(sum((X-MA)^2) / (N-1)), N >= 2."""
    N = _bars("STD", N, smallest=2)
    return _op("STD", kernels.std, (_factor("STD", X), N), window=N - 1)


def CROSS(A, B):
    """CROSS(A, B): 1 when A crosses above B (A[1] <= B[1] and A > B), else 0; A or B may be a number."""
    if not isinstance(A, AbstractFactor) and not isinstance(B, AbstractFactor):
        raise TypeError("CROSS: A or B must be a factor, got {!r} and {!r}".format(A, B))
    args = (_operand("CROSS", A, "A"), _operand("CROSS", B, "B"))
    return _op("CROSS", kernels.cross, args, window=1)


def REF(X, N):
    """REF(X, N): X of N bars ago, X[N]; REF(X, 0) is X."""
    N = _bars("REF", N, smallest=0)
    return _op("REF", kernels.ref, (_factor("REF", X), N), window=N)


def MAX(A, B):
    """MAX(A, B): the larger of A and B, bar by bar; either may be a number."""
    return _op("MAX", kernels.max_, (_operand("MAX", A, "A"), _operand("MAX", B, "B")))


def MIN(A, B):
    """MIN(A, B): the smaller of A and B, bar by bar; either may be a number."""
    return _op("MIN", kernels.min_, (_operand("MIN", A, "A"), _operand("MIN", B, "B")))


def EVERY(COND, N):
    """EVERY(COND, N): 1 when COND held on each of the last N bars, else 0."""
    N = _bars("EVERY", N)
    return _op("EVERY", kernels.every, (_factor("EVERY", COND, "COND"), N), window=N - 1)


def COUNT(COND, N):
    """COUNT(COND, N): how many of the last N bars COND held on; N=0 counts every bar so far."""
    N = _bars("COUNT", N, smallest=0)
    return _op("COUNT", kernels.count, (_factor("COUNT", COND, "COND"), N), window=max(N - 1, 0),
               full_history=N == 0)


def HHV(X, N):
    """HHV(X, N): highest X of the last N bars, max(X, X[1], ..., X[N-1]); N=0 over every bar so far."""
    N = _bars("HHV", N, smallest=0)
    return _op("HHV", kernels.hhv, (_factor("HHV", X), N), window=max(N - 1, 0),
               full_history=N == 0)


def LLV(X, N):
    """LLV(X, N): lowest X of the last N bars, min(X, X[1], ..., X[N-1]); N=0 over every bar so far."""
    N = _bars("LLV", N, smallest=0)
    return _op("LLV", kernels.llv, (_factor("LLV", X), N), window=max(N - 1, 0),
               full_history=N == 0)


def IF(COND, A, B):
    """IF(COND, A, B): A where COND is nonzero, else B; A and B may be numbers."""
    args = (_factor("IF", COND, "COND"), _operand("IF", A, "A"), _operand("IF", B, "B"))
    return _op("IF", kernels.if_, args)


def AVEDEV(X, N):
    """AVEDEV(X, N): mean absolute deviation of the last N values, sum(|X - MA(X,N)|) / N."""
    N = _bars("AVEDEV", N)
    return _op("AVEDEV", kernels.avedev, (_factor("AVEDEV", X), N), window=N - 1)


def DMA(X, A):
    """DMA(X, A): dynamic average Y = A*X + (1-A)*Y'; A a number in (0, 1] or a factor."""
    if isinstance(A, numbers.Real) and not isinstance(A, bool):
        if not 0 < A <= 1:
            raise ValueError("DMA: A must be in (0, 1], got {!r}".format(A))
    elif not isinstance(A, AbstractFactor):
        raise TypeError("DMA: A must be a number or a factor, got {!r}".format(A))
    return _op("DMA", kernels.dma, (_factor("DMA", X), A), dma=True)
