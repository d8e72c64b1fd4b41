"""Technical indicators built from the operators over the post-adjusted
pricing leaves (OPEN, HIGH, LOW, CLOSE, VOLUME).

Each call returns ONE factor. An indicator with several lines takes the
keyword ``line`` naming the line to return (case does not matter); its
default is the first line listed in the docstring, e.g. ``MACD()`` is DIF and
``MACD(line="DEA")`` the signal line."""
from . import ops
from .interface import CombinedFactor
from .operators import ABS, EMA, HHV, IF, LLV, MA, MAX, REF, SMA, STD, SUM
from .pricing import Pricing


def _pick(indicator, line, lines):
    """The factor of ``line`` among ``lines`` (name -> function building it)."""
    key = line.upper() if isinstance(line, str) else line
    if key not in lines:
        raise ValueError("{}: unknown line {!r}, choose one of {}".format(
            indicator, line, ", ".join(repr(n) for n in lines)))
    return lines[key]()


def _eq(a, b):
    return CombinedFactor(ops.eq, (a, b), name="EQ")


def KDJ(N=9, M1=3, M2=3, line="K"):
    """KDJ(N=9, M1=3, M2=3, line="K"): RSV=(C-LLV(L,N))/(HHV(H,N)-LLV(L,N))*100, K=SMA(RSV,M1,1), D=SMA(K,M2,1), J=3K-2D; lines K, D, J."""
    P = Pricing
    low_n = LLV(P.low, N)
    rsv = (P.close - low_n) / (HHV(P.high, N) - low_n) * 100
    k = SMA(rsv, M1, 1)
    d = SMA(k, M2, 1)
    return _pick("KDJ", line, {"K": lambda: k, "D": lambda: d, "J": lambda: 3 * k - 2 * d})


def MACD(SHORT=12, LONG=26, M=9, line="DIF"):
    """MACD(SHORT=12, LONG=26, M=9, line="DIF"): DIF=EMA(C,SHORT)-EMA(C,LONG), DEA=EMA(DIF,M), MACD=(DIF-DEA)*2; lines DIF, DEA, MACD."""
    C = Pricing.close
    dif = EMA(C, SHORT) - EMA(C, LONG)
    dea = EMA(dif, M)
    return _pick("MACD", line, {"DIF": lambda: dif, "DEA": lambda: dea, "MACD": lambda: (dif - dea) * 2})


def RSI(N=6):
    """RSI(N=6): LC=REF(C,1), SMA(MAX(C-LC,0),N,1)/SMA(ABS(C-LC),N,1)*100."""
    C = Pricing.close
    move = C - REF(C, 1)
    return SMA(MAX(move, 0), N, 1) / SMA(ABS(move), N, 1) * 100


def BOLL(N=20, P=2, line="MID"):
    """BOLL(N=20, P=2, line="MID"): MID=MA(C,N), UPPER=MID+P*STD(C,N), LOWER=MID-P*STD(C,N); lines MID, UPPER, LOWER."""
    C = Pricing.close
    mid = MA(C, N)
    return _pick("BOLL", line, {"MID": lambda: mid,
                                "UPPER": lambda: mid + P * STD(C, N),
                                "LOWER": lambda: mid - P * STD(C, N)})


def WR(N=10, N1=6, line="WR1"):
    """WR(N=10, N1=6, line="WR1"): WR1=100*(HHV(H,N)-C)/(HHV(H,N)-LLV(L,N)), WR2 the same over N1; lines WR1, WR2."""
    P = Pricing

    def wr(n):
        high_n = HHV(P.high, n)
        return 100 * (high_n - P.close) / (high_n - LLV(P.low, n))
    return _pick("WR", line, {"WR1": lambda: wr(N), "WR2": lambda: wr(N1)})


def DMI(M1=14, M2=6, line="PDI"):
    """DMI(M1=14, M2=6, line="PDI"): TR=SUM(MAX(MAX(H-L,ABS(H-REF(C,1))),ABS(L-REF(C,1))),M1), HD=H-REF(H,1), LD=REF(L,1)-L, PDI=SUM(IF(HD>0 AND HD>LD,HD,0),M1)*100/TR, MDI=SUM(IF(LD>0 AND LD>HD,LD,0),M1)*100/TR, ADX=MA(ABS(MDI-PDI)/(MDI+PDI)*100,M2), ADXR=(ADX+REF(ADX,M2))/2; lines PDI, MDI, ADX, ADXR."""
    P = Pricing
    prev_close = REF(P.close, 1)
    tr = SUM(MAX(MAX(P.high - P.low, ABS(P.high - prev_close)), ABS(P.low - prev_close)), M1)
    hd = P.high - REF(P.high, 1)
    ld = REF(P.low, 1) - P.low
    pdi = SUM(IF((hd > 0) & (hd > ld), hd, 0), M1) * 100 / tr
    mdi = SUM(IF((ld > 0) & (ld > hd), ld, 0), M1) * 100 / tr
    adx = MA(ABS(mdi - pdi) / (mdi + pdi) * 100, M2)
    return _pick("DMI", line, {"PDI": lambda: pdi, "MDI": lambda: mdi, "ADX": lambda: adx,
                               "ADXR": lambda: (adx + REF(adx, M2)) / 2})


def BIAS(L1=6, L2=12, L3=24, line="BIAS1"):
    """BIAS(L1=6, L2=12, L3=24, line="BIAS1"): BIASk=(C-MA(C,Lk))/MA(C,Lk)*100; lines BIAS1, BIAS2, BIAS3."""
    C = Pricing.close

    def bias(n):
        mean = MA(C, n)
        return (C - mean) / mean * 100
    return _pick("BIAS", line, {"BIAS1": lambda: bias(L1), "BIAS2": lambda: bias(L2),
                                "BIAS3": lambda: bias(L3)})


def ASI(M1=26, M2=10, line="ASI"):
    """ASI(M1=26, M2=10, line="ASI"): LC=REF(C,1), AA=|H-LC|, BB=|L-LC|, CC=|H-REF(L,1)|, DD=|LC-REF(O,1)|, R=IF(AA>BB AND AA>CC, AA+BB/2+DD/4, IF(BB>CC AND BB>AA, BB+AA/2+DD/4, CC+DD/4)), X=C-LC+(C-O)/2+LC-REF(O,1), SI=16*X/R*MAX(AA,BB), ASI=SUM(SI,M1), ASIT=MA(ASI,M2); lines ASI, ASIT."""
    P = Pricing
    lc = REF(P.close, 1)
    prev_open = REF(P.open, 1)
    aa = ABS(P.high - lc)
    bb = ABS(P.low - lc)
    cc = ABS(P.high - REF(P.low, 1))
    dd = ABS(lc - prev_open)
    r = IF((aa > bb) & (aa > cc), aa + bb / 2 + dd / 4,
           IF((bb > cc) & (bb > aa), bb + aa / 2 + dd / 4, cc + dd / 4))
    x = P.close - lc + (P.close - P.open) / 2 + lc - prev_open
    si = 16 * x / r * MAX(aa, bb)
    asi = SUM(si, M1)
    return _pick("ASI", line, {"ASI": lambda: asi, "ASIT": lambda: MA(asi, M2)})


def VR(M1=26, M2=6, line="VR"):
    """VR(M1=26, M2=6, line="VR"): TH/TL/TQ=SUM(IF(C>LC / C<LC / C=LC, V, 0),M1) with LC=REF(C,1), VR=100*(2*TH+TQ)/(2*TL+TQ), MAVR=MA(VR,M2); lines VR, MAVR."""
    P = Pricing
    lc = REF(P.close, 1)
    th = SUM(IF(P.close > lc, P.volume, 0), M1)
    tl = SUM(IF(P.close < lc, P.volume, 0), M1)
    tq = SUM(IF(_eq(P.close, lc), P.volume, 0), M1)
    vr = 100 * (2 * th + tq) / (2 * tl + tq)
    return _pick("VR", line, {"VR": lambda: vr, "MAVR": lambda: MA(vr, M2)})


def ARBR(M1=26, line="AR"):
    """ARBR(M1=26, line="AR"): AR=SUM(H-O,M1)/SUM(O-L,M1)*100, BR=SUM(MAX(0,H-REF(C,1)),M1)/SUM(MAX(0,REF(C,1)-L),M1)*100; lines AR, BR."""
    P = Pricing

    def br():
        lc = REF(P.close, 1)
        return SUM(MAX(0, P.high - lc), M1) / SUM(MAX(0, lc - P.low), M1) * 100
    return _pick("ARBR", line, {"AR": lambda: SUM(P.high - P.open, M1) / SUM(P.open - P.low, M1) * 100,
                                "BR": br})


def DPO(M1=20, M2=10, M3=6, line="DPO"):
    """DPO(M1=20, M2=10, M3=6, line="DPO"): DPO=C-REF(MA(C,M1),M2), MADPO=MA(DPO,M3); lines DPO, MADPO."""
    C = Pricing.close
    dpo = C - REF(MA(C, M1), M2)
    return _pick("DPO", line, {"DPO": lambda: dpo, "MADPO": lambda: MA(dpo, M3)})


def TRIX(M1=12, M2=20, line="TRIX"):
    """TRIX(M1=12, M2=20, line="TRIX"): TR=EMA(EMA(EMA(C,M1),M1),M1), TRIX=(TR-REF(TR,1))/REF(TR,1)*100, TRMA=MA(TRIX,M2); lines TRIX, TRMA."""
    C = Pricing.close
    tr = EMA(EMA(EMA(C, M1), M1), M1)
    trix = (tr - REF(tr, 1)) / REF(tr, 1) * 100
    return _pick("TRIX", line, {"TRIX": lambda: trix, "TRMA": lambda: MA(trix, M2)})
