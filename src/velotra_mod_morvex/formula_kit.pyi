# The strategy-facing factor names: the factor library's own objects,
# re-exported unchanged, typed here with their parameters and the factor
# they build. X, A, B, COND are factors (A and B may be numbers where
# typed so), N and the indicators' periods whole numbers of bars; `line`
# picks one line of a several-line indicator (case does not matter). The
# docstrings are the ones help() shows at run time.
from typing import Any, List, Union, overload

from morvex import Pricing as Pricing
from morvex.interface import AbstractFactor

_Operand = Union[AbstractFactor, float]

__all__: List[str] = [
    "OPEN", "O", "HIGH", "H", "LOW", "L", "CLOSE", "C", "VOLUME", "V", "VOL",
    "SMA", "MA", "EMA", "WMA", "SUM", "ABS", "STD", "CROSS", "REF", "MAX", "MIN",
    "EVERY", "COUNT", "HHV", "LLV", "IF", "IIF", "AVEDEV", "AMOUNT", "SQRT", "DMA",
    "KDJ", "MACD", "RSI", "BOLL", "WR", "DMI", "BIAS", "ASI", "VR", "ARBR", "DPO", "TRIX",
]

# pricing leaves: the bar's open, high, low, close, volume and total turnover,
# post-adjusted (raw price times the cumulative adjustment factor) in every
# indicator, daily and minute; bar.close and order prices are raw
O: AbstractFactor
OPEN: AbstractFactor
H: AbstractFactor
HIGH: AbstractFactor
L: AbstractFactor
LOW: AbstractFactor
C: AbstractFactor
CLOSE: AbstractFactor
V: AbstractFactor
VOL: AbstractFactor
VOLUME: AbstractFactor
AMOUNT: AbstractFactor

# operators
def MA(X: AbstractFactor, N: int) -> AbstractFactor:
    """MA(X, N): simple moving average, (X + X[1] + ... + X[N-1]) / N.

    X: the factor averaged. N: bars in the window, N >= 1.
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def SMA(X: AbstractFactor, N: int, M: int = 1) -> AbstractFactor:
    """SMA(X, N, M=1): recursive average Y = (M*X + (N-M)*Y') / N, 0 < M <= N; NaN for the first N-1 bars.

    X: the factor smoothed. N: the period, N >= 1. M: the weight of the new
    value, 1 <= M <= N.
    Warm-up: NaN for the first N-1 bars.
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def EMA(X: AbstractFactor, N: int) -> AbstractFactor:
    """EMA(X, N): exponential average Y = (2*X + (N-1)*Y') / (N+1); NaN for the first N-1 bars.

    X: the factor smoothed. N: the period, N >= 1 (weight 2/(N+1)).
    Warm-up: NaN for the first N-1 bars.
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def WMA(X: AbstractFactor, N: int) -> AbstractFactor:
    """WMA(X, N): weighted average (N*X + (N-1)*X[1] + ... + 1*X[N-1]) / (N*(N+1)/2).

    X: the factor averaged. N: bars in the window, N >= 1; the newest bar
    weighs N, the oldest 1.
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def SUM(X: AbstractFactor, N: int) -> AbstractFactor:
    """SUM(X, N): X + X[1] + ... + X[N-1]; N=0 sums every bar so far.

    X: the factor summed. N: bars in the window; N=0 sums every bar of the
    instrument's history (daily only: reg_indicator refuses it at minute
    frequency, give a window there).
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def ABS(X: AbstractFactor) -> AbstractFactor:
    """ABS(X): absolute value |X|.

    X: any factor.
    Warm-up: none.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def STD(X: AbstractFactor, N: int) -> AbstractFactor:
    """STD(X, N): sample standard deviation of the last N values, sqrt(sum((X-MA)^2) / (N-1)), N >= 2.

    X: the factor. N: bars in the window, N >= 2.
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def CROSS(A: _Operand, B: _Operand) -> AbstractFactor:
    """CROSS(A, B): 1 when A crosses above B (A[1] <= B[1] and A > B), else 0; A or B may be a number.

    A, B: factors or numbers (at least one a factor), e.g. CROSS(MA(C, 5),
    MA(C, 20)) for a golden cross.
    Warm-up: NaN on the first bar (it needs the previous one).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def REF(X: AbstractFactor, N: int) -> AbstractFactor:
    """REF(X, N): X of N bars ago, X[N]; REF(X, 0) is X.

    X: the factor. N: how many bars back, N >= 0.
    Warm-up: NaN for the first N bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def MAX(A: _Operand, B: _Operand) -> AbstractFactor:
    """MAX(A, B): the larger of A and B, bar by bar; either may be a number.

    A, B: factors or numbers.
    Warm-up: none.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def MIN(A: _Operand, B: _Operand) -> AbstractFactor:
    """MIN(A, B): the smaller of A and B, bar by bar; either may be a number.

    A, B: factors or numbers.
    Warm-up: none.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def EVERY(COND: AbstractFactor, N: int) -> AbstractFactor:
    """EVERY(COND, N): 1 when COND held on each of the last N bars, else 0.

    COND: a condition (nonzero is true, NaN unknown), e.g. C > O.
    N: bars in the window, N >= 1.
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def COUNT(COND: AbstractFactor, N: int) -> AbstractFactor:
    """COUNT(COND, N): how many of the last N bars COND held on; N=0 counts every bar so far.

    COND: a condition (nonzero is true), e.g. C > REF(C, 1). N: bars in the
    window; N=0 counts over the instrument's whole history (daily only:
    reg_indicator refuses it at minute frequency, give a window there).
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def HHV(X: AbstractFactor, N: int) -> AbstractFactor:
    """HHV(X, N): highest X of the last N bars, max(X, X[1], ..., X[N-1]); N=0 over every bar so far.

    X: the factor. N: bars in the window; N=0 means the instrument's whole
    history (daily only: reg_indicator refuses it at minute frequency, give
    a window there).
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def LLV(X: AbstractFactor, N: int) -> AbstractFactor:
    """LLV(X, N): lowest X of the last N bars, min(X, X[1], ..., X[N-1]); N=0 over every bar so far.

    X: the factor. N: bars in the window; N=0 means the instrument's whole
    history (daily only: reg_indicator refuses it at minute frequency, give
    a window there).
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def IF(COND: AbstractFactor, A: _Operand, B: _Operand) -> AbstractFactor:
    """IF(COND, A, B): A where COND is nonzero, else B; A and B may be numbers.

    COND: a condition (nonzero is true; NaN gives NaN). A, B: factors or
    numbers. IIF is the same operator.
    Warm-up: none.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
IIF = IF
def AVEDEV(X: AbstractFactor, N: int) -> AbstractFactor:
    """AVEDEV(X, N): mean absolute deviation of the last N values, sum(|X - MA(X,N)|) / N.

    X: the factor. N: bars in the window, N >= 1.
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def DMA(X: AbstractFactor, A: _Operand) -> AbstractFactor:
    """DMA(X, A): dynamic average Y = A*X + (1-A)*Y'; A a number in (0, 1] or a factor.

    X: the factor smoothed. A: the weight of the new value, a number in
    (0, 1] or a factor (bar by bar).
    Warm-up: none (it starts from the first value).
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """

# factor ** 0.5: a factor for a factor, the number's power for a number
@overload
def SQRT(__factor: float) -> Any:
    """SQRT(factor): square root, factor ** 0.5.

    factor: a factor (gives a factor, NaN where it is negative) or a number
    (gives its square root).
    Warm-up: none.
    """
@overload
def SQRT(__factor: AbstractFactor) -> AbstractFactor:
    """SQRT(factor): square root, factor ** 0.5.

    factor: a factor (gives a factor, NaN where it is negative) or a number
    (gives its square root).
    Warm-up: none.
    """

# indicators
def KDJ(N: int = 9, M1: int = 3, M2: int = 3, line: str = "K") -> AbstractFactor:
    """KDJ(N=9, M1=3, M2=3, line="K"): RSV=(C-LLV(L,N))/(HHV(H,N)-LLV(L,N))*100, K=SMA(RSV,M1,1), D=SMA(K,M2,1), J=3K-2D; lines K, D, J.

    N: the bars of the high-low range. M1, M2: the smoothing periods of K and
    D. line: "K", "D" or "J" (any case).
    Warm-up: NaN for the first N+M1-2 bars (K), N+M1+M2-3 (D, J).
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def MACD(SHORT: int = 12, LONG: int = 26, M: int = 9, line: str = "DIF") -> AbstractFactor:
    """MACD(SHORT=12, LONG=26, M=9, line="DIF"): DIF=EMA(C,SHORT)-EMA(C,LONG), DEA=EMA(DIF,M), MACD=(DIF-DEA)*2; lines DIF, DEA, MACD.

    SHORT, LONG: the periods of the fast and slow EMA of the close. M: the
    period of the signal line. line: "DIF", "DEA" or "MACD" (the histogram).
    Warm-up: NaN for the first LONG-1 bars (DIF), LONG+M-2 (DEA, MACD).
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def RSI(N: int = 6) -> AbstractFactor:
    """RSI(N=6): LC=REF(C,1), SMA(MAX(C-LC,0),N,1)/SMA(ABS(C-LC),N,1)*100.

    N: the smoothing period of rises and moves; 0..100.
    Warm-up: NaN for the first N bars.
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def BOLL(N: int = 20, P: float = 2, line: str = "MID") -> AbstractFactor:
    """BOLL(N=20, P=2, line="MID"): MID=MA(C,N), UPPER=MID+P*STD(C,N), LOWER=MID-P*STD(C,N); lines MID, UPPER, LOWER.

    N: bars of the moving average and deviation. P: the width in deviations.
    line: "MID", "UPPER" or "LOWER".
    Warm-up: NaN for the first N-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def WR(N: int = 10, N1: int = 6, line: str = "WR1") -> AbstractFactor:
    """WR(N=10, N1=6, line="WR1"): WR1=100*(HHV(H,N)-C)/(HHV(H,N)-LLV(L,N)), WR2 the same over N1; lines WR1, WR2.

    N, N1: the bars of the high-low range of WR1 and WR2; 0..100.
    line: "WR1" or "WR2".
    Warm-up: NaN for the first N-1 bars (WR1), N1-1 (WR2).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def DMI(M1: int = 14, M2: int = 6, line: str = "PDI") -> AbstractFactor:
    """DMI(M1=14, M2=6, line="PDI"): TR=SUM(MAX(MAX(H-L,ABS(H-REF(C,1))),ABS(L-REF(C,1))),M1), HD=H-REF(H,1), LD=REF(L,1)-L, PDI=SUM(IF(HD>0 AND HD>LD,HD,0),M1)*100/TR, MDI=SUM(IF(LD>0 AND LD>HD,LD,0),M1)*100/TR, ADX=MA(ABS(MDI-PDI)/(MDI+PDI)*100,M2), ADXR=(ADX+REF(ADX,M2))/2; lines PDI, MDI, ADX, ADXR.

    M1: bars of the directional sums. M2: period of the ADX average.
    line: "PDI", "MDI", "ADX" or "ADXR".
    Warm-up: NaN for the first M1 bars (PDI, MDI), M1+M2-1 (ADX),
    M1+2*M2-1 (ADXR).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def BIAS(L1: int = 6, L2: int = 12, L3: int = 24, line: str = "BIAS1") -> AbstractFactor:
    """BIAS(L1=6, L2=12, L3=24, line="BIAS1"): BIASk=(C-MA(C,Lk))/MA(C,Lk)*100; lines BIAS1, BIAS2, BIAS3.

    L1, L2, L3: the periods of the moving averages of BIAS1, BIAS2, BIAS3.
    line: "BIAS1", "BIAS2" or "BIAS3".
    Warm-up: NaN for the first Lk-1 bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def ASI(M1: int = 26, M2: int = 10, line: str = "ASI") -> AbstractFactor:
    """ASI(M1=26, M2=10, line="ASI"): LC=REF(C,1), AA=|H-LC|, BB=|L-LC|, CC=|H-REF(L,1)|, DD=|LC-REF(O,1)|, R=IF(AA>BB AND AA>CC, AA+BB/2+DD/4, IF(BB>CC AND BB>AA, BB+AA/2+DD/4, CC+DD/4)), X=C-LC+(C-O)/2+LC-REF(O,1), SI=16*X/R*MAX(AA,BB), ASI=SUM(SI,M1), ASIT=MA(ASI,M2); lines ASI, ASIT.

    M1: bars of the sum of SI. M2: period of the ASIT average.
    line: "ASI" or "ASIT".
    Warm-up: NaN for the first M1 bars (ASI), M1+M2-1 (ASIT).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def VR(M1: int = 26, M2: int = 6, line: str = "VR") -> AbstractFactor:
    """VR(M1=26, M2=6, line="VR"): TH/TL/TQ=SUM(IF(C>LC / C<LC / C=LC, V, 0),M1) with LC=REF(C,1), VR=100*(2*TH+TQ)/(2*TL+TQ), MAVR=MA(VR,M2); lines VR, MAVR.

    M1: bars of the volume sums. M2: period of the MAVR average.
    line: "VR" or "MAVR".
    Warm-up: NaN for the first M1 bars (VR), M1+M2-1 (MAVR).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def ARBR(M1: int = 26, line: str = "AR") -> AbstractFactor:
    """ARBR(M1=26, line="AR"): AR=SUM(H-O,M1)/SUM(O-L,M1)*100, BR=SUM(MAX(0,H-REF(C,1)),M1)/SUM(MAX(0,REF(C,1)-L),M1)*100; lines AR, BR.

    M1: bars of the sums. line: "AR" or "BR".
    Warm-up: NaN for the first M1-1 bars (AR), M1 (BR).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def DPO(M1: int = 20, M2: int = 10, M3: int = 6, line: str = "DPO") -> AbstractFactor:
    """DPO(M1=20, M2=10, M3=6, line="DPO"): DPO=C-REF(MA(C,M1),M2), MADPO=MA(DPO,M3); lines DPO, MADPO.

    M1: period of the moving average. M2: how many bars back it is read.
    M3: period of the MADPO average. line: "DPO" or "MADPO".
    Warm-up: NaN for the first M1+M2-1 bars (DPO), M1+M2+M3-2 (MADPO).

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
def TRIX(M1: int = 12, M2: int = 20, line: str = "TRIX") -> AbstractFactor:
    """TRIX(M1=12, M2=20, line="TRIX"): TR=EMA(EMA(EMA(C,M1),M1),M1), TRIX=(TR-REF(TR,1))/REF(TR,1)*100, TRMA=MA(TRIX,M2); lines TRIX, TRMA.

    M1: period of the triple EMA. M2: period of the TRMA average.
    line: "TRIX" or "TRMA".
    Warm-up: NaN for the first 3*M1-2 bars (TRIX), 3*M1+M2-3 (TRMA).
    Recursive: each value depends on every bar before it; a daily evaluation
    starts 250 bars before the first date asked, a minute one reads 126
    more bars.

    Prices: the pricing names (CLOSE, ...) are post-adjusted, daily and minute;
    bar.close and order prices are raw, so compare an indicator with CLOSE
    read through get_indicator, not with bar.close.
    """
