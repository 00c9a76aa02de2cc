#!/usr/bin/python3
"""Differential check of the point conversion against Python's decimal module.

Generates a few thousand tags and readings (seeded, so a failure repeats), computes the
conversion here with exact decimal arithmetic, runs the same cases through convert-check and
compares: the convertValue decimal must be the same number, the convertRange result the same
double (or both dropped), and the same tags must fail to decode.

usage: reference.py PATH/TO/convert-check [--cases N] [--seed S]
"""

import argparse
import decimal
import json
import random
import struct
import subprocess
import sys
from decimal import Decimal as D

CTX = decimal.Context(prec=6000, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN,
                      rounding=decimal.ROUND_HALF_EVEN,
                      traps=[decimal.Inexact, decimal.InvalidOperation, decimal.DivisionByZero,
                             decimal.Overflow])
decimal.setcontext(CTX)

DIVISION_PLACES = 16
INT32 = (-2**31, 2**31 - 1)


# ---- decimal forms of the inputs ---------------------------------------------------------------

def dec_double(x):
    """The shortest decimal that reads back as the double x (repr is shortest round-trip)."""
    return D(repr(float(x)))


def f32_bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def f32_from_bits(b):
    return struct.unpack('<f', struct.pack('<I', b))[0]


def dec_float32(x):
    """The shortest decimal that reads back as the 32-bit float x, the nearest such if several."""
    if x == 0:
        return D(0)
    exact = D(x)  # exact binary value
    bits = f32_bits(abs(x))
    lo_n = f32_from_bits(bits - 1) if bits > 1 else 0.0
    hi_n = f32_from_bits(bits + 1)
    a = abs(exact)
    lo = (a + D(lo_n)) / 2
    hi = (a + D(hi_n)) / 2 if hi_n != float('inf') else a + (a - lo)
    even = bits % 2 == 0

    def reads_back(c):
        return lo < c < hi or (even and (c == lo or c == hi))

    for p in range(1, 12):
        near = D('%.*e' % (p - 1, abs(x)))
        unit = D(1).scaleb(near.adjusted() - (p - 1))
        cands = [c for c in (near - unit, near, near + unit) if c > 0 and reads_back(c)]
        if cands:
            # Nearest; on a tie the correctly rounded one (round half to even), as to_chars does.
            best = min(cands, key=lambda c: (abs(c - a), c != near))
            return -best if x < 0 else best
    raise AssertionError('no shortest form for %r' % x)


def reading_decimal(kind, text):
    if kind in ('i', 'u'):
        return D(int(text))
    if kind == 'f':
        return dec_float32(float(text))
    return dec_double(float(text))


# ---- the conversion rules ----------------------------------------------------------------------

def div16(a, b):
    """a / b rounded to 16 places, half away from zero, from the exact quotient."""
    n = a.scaleb(DIVISION_PLACES)
    q, r = divmod(n, b)  # q truncated toward zero, r takes the sign of n
    if 2 * abs(r) >= abs(b):
        q += 1 if (n < 0) == (b < 0) else -1
    return q.scaleb(-DIVISION_PLACES)


def round_places(v, n):
    """Half away from zero to n places (negative n: to a multiple of 10^-n)."""
    if v.as_tuple().exponent >= -n:
        return v  # already a multiple of 10^-n
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.Inexact] = False  # rounding is the point here
        return v.quantize(D(1).scaleb(-n), rounding=decimal.ROUND_HALF_UP)


def number_member(obj, name):
    """An optional float member of a decoded tag (JSON numbers read as doubles)."""
    if obj is None or name not in obj or obj[name] is None:
        return None
    return float(obj[name])


def convert_value(tag, raw):
    value = raw
    tv = tag.get('tagValue')
    if tv is not None:
        min_raw = number_member(tv, 'minRaw')
        max_raw = number_member(tv, 'maxRaw')
        min_val = number_member(tv, 'minValue')
        max_val = number_member(tv, 'maxValue')
        if min_raw is not None and raw < dec_double(min_raw):
            value = dec_double(min_raw)
        if max_raw is not None and value > dec_double(max_raw):
            value = dec_double(max_raw)
        if None not in (min_raw, max_raw, min_val, max_val) and \
                dec_double(max_raw) != dec_double(min_raw):
            value = div16(raw - dec_double(min_raw), dec_double(max_raw) - dec_double(min_raw)) \
                * (dec_double(max_val) - dec_double(min_val)) + dec_double(min_val)
    if tag.get('fixed') is not None:
        value = round_places(value, int(tag['fixed']))
    if tag.get('mod') is not None:
        value = value * dec_double(float(tag['mod']))
    return value


def nearest_double(v):
    return float(v)  # correctly rounded


def convert_range(rng, value):
    f = nearest_double(value)
    if rng is None:
        return f
    lo, hi, active = number_member(rng, 'minValue'), number_member(rng, 'maxValue'), \
        rng.get('active')
    if lo is None or hi is None or active is None:
        return f
    if dec_double(lo) <= value <= dec_double(hi):
        return f
    if active == 'discard':
        return None
    if active == 'boundary':
        return lo if value < dec_double(lo) else hi
    if active == 'fixed':
        fv = number_member(rng, 'fixedValue')
        return fv if fv is not None else f
    return f


def tag_decodes(tag):
    """The tag's JSON decodes: "fixed" must be a whole number within int32."""
    fx = tag.get('fixed')
    if fx is None:
        return True
    if isinstance(fx, bool) or not isinstance(fx, (int, float)):
        return False
    f = float(fx)
    return f.is_integer() and INT32[0] <= f <= INT32[1]


# ---- generated cases ---------------------------------------------------------------------------

def gen_number(rnd):
    pick = rnd.random()
    if pick < 0.25:
        return rnd.choice([0, 1, -1, 4, 20, 100, 4095, 65535, 10, 0.5, -50, 1000000])
    if pick < 0.5:
        return round(rnd.uniform(-1000, 1000), rnd.randint(0, 4))
    if pick < 0.7:
        return rnd.uniform(-1e6, 1e6)
    if pick < 0.85:
        return rnd.choice([0.1, 0.2, 0.3, 0.001, 1e-3, 2.5, 0.125, 1 / 3, 2 / 3])
    if pick < 0.95:
        return rnd.uniform(-1, 1) * 10 ** rnd.randint(-30, 30)
    return rnd.choice([1e300, -1e300, 5e-324, 1.7976931348623157e308, 1e-300, 2**63, 2**64])


def gen_tag(rnd, i):
    tag = {'id': 't%d' % i}
    if rnd.random() < 0.7:
        tv = {}
        for k in ('minRaw', 'maxRaw', 'minValue', 'maxValue'):
            if rnd.random() < 0.85:
                tv[k] = gen_number(rnd)
        if 'minRaw' in tv and rnd.random() < 0.05:
            tv['maxRaw'] = tv['minRaw']
        if 'minRaw' in tv and 'maxRaw' in tv and rnd.random() < 0.6:
            tv['minRaw'], tv['maxRaw'] = sorted([tv['minRaw'], tv['maxRaw']])
        tag['tagValue'] = tv
    r = rnd.random()
    if r < 0.55:
        tag['fixed'] = rnd.randint(-4, 8)
    elif r < 0.58:
        tag['fixed'] = rnd.choice([2.0, -1.0, 2.5, '2', INT32[1], INT32[0], 2**31, -40, 40, None])
    if rnd.random() < 0.4:
        tag['mod'] = rnd.choice([0.001, 10, 1.5, -1, 0.1, 3, gen_number(rnd)])
    if rnd.random() < 0.5:
        rng = {}
        lo, hi = sorted([gen_number(rnd), gen_number(rnd)])
        if rnd.random() < 0.9:
            rng['minValue'] = lo
        if rnd.random() < 0.9:
            rng['maxValue'] = hi
        if rnd.random() < 0.95:
            rng['active'] = rnd.choice(['discard', 'boundary', 'fixed', 'fixed', 'other'])
        if rnd.random() < 0.5:
            rng['fixedValue'] = gen_number(rnd)
        tag['range'] = rng
    return tag


def gen_tie_case(rnd, i):
    """A scaling whose exact quotient often ends in 5 at the 17th place: the rounding's tie."""
    span = rnd.choice([2, 4, 8, 16, 32, 80, 1.6, 0.08, 0.5, 0.25])
    lo = rnd.choice([0, 0, 1, -2.5])
    tag = {'id': 't%d' % i,
           'tagValue': {'minRaw': lo, 'maxRaw': lo + span, 'minValue': 0, 'maxValue': 1}}
    if rnd.random() < 0.3:
        tag['fixed'] = 16
    x = round(rnd.uniform(-2, 2), rnd.randint(12, 15)) + lo
    return tag, 'd', repr(x)


def gen_reading(rnd):
    kind = rnd.choice('iufdd')
    if kind == 'i':
        v = rnd.choice([rnd.randint(-5000, 5000), rnd.randint(-2**63, 2**63 - 1),
                        -2**63, 2**63 - 1, 2048, 5000])
        return kind, str(v)
    if kind == 'u':
        v = rnd.choice([rnd.randint(0, 5000), rnd.randint(2**63, 2**64 - 1), 2**64 - 1, 2**63])
        return kind, str(v)
    if kind == 'f':
        while True:
            src = float(gen_number(rnd)) if rnd.random() < 0.7 else rnd.uniform(-1e4, 1e4)
            try:
                x = struct.unpack('<f', struct.pack('<f', src))[0]
            except OverflowError:
                continue
            if x == x and abs(x) != float('inf'):
                return kind, repr(x)
    while True:
        if rnd.random() < 0.1:
            x = struct.unpack('<d', struct.pack('<Q', rnd.getrandbits(64)))[0]
        else:
            x = float(gen_number(rnd))
        if x == x and abs(x) != float('inf'):
            return kind, repr(x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('program')
    ap.add_argument('--cases', type=int, default=4000)
    ap.add_argument('--seed', type=int, default=20220929)
    args = ap.parse_args()
    rnd = random.Random(args.seed)

    cases = []
    while len(cases) < args.cases:
        if rnd.random() < 0.1:
            tag, kind, text = gen_tie_case(rnd, len(cases))
        else:
            tag = gen_tag(rnd, len(cases))
            kind, text = gen_reading(rnd)
        cases.append((tag, kind, text))

    stdin = ''.join('%s\t%s\t%s\n' % (json.dumps(t, separators=(',', ':')), k, x)
                    for t, k, x in cases)
    run = subprocess.run([args.program], input=stdin, capture_output=True, text=True,
                         timeout=240)
    if run.returncode != 0:
        print('convert-check failed (%d): %s' % (run.returncode, run.stderr), file=sys.stderr)
        return 1
    got = run.stdout.splitlines()
    if len(got) != len(cases):
        print('expected %d result lines, got %d' % (len(cases), len(got)), file=sys.stderr)
        return 1

    bad = 0
    counts = {'tagerr': 0, 'drop': 0, 'scaled': 0, 'fixed': 0, 'big': 0, 'quotient ties': 0}
    for (tag, kind, text), line in zip(cases, got):
        raw_json = json.loads(json.dumps(tag))
        if not tag_decodes(raw_json):
            want = 'tagerr'
            ok = line == want
            counts['tagerr'] += 1
        else:
            raw = reading_decimal(kind, text)
            value = convert_value(raw_json, raw)
            f = convert_range(raw_json.get('range'), value)
            want = '%s\t%s' % (value, 'drop' if f is None else repr(f))
            parts = line.split('\t')
            ok = len(parts) == 2
            if ok:
                got_value, got_f = D(parts[0]), parts[1]
                ok = got_value == value and (
                    (f is None and got_f == 'drop') or
                    (f is not None and got_f != 'drop' and float(got_f) == f))
            counts['drop'] += f is None
            tv = raw_json.get('tagValue') or {}
            counts['scaled'] += all(tv.get(k) is not None
                                    for k in ('minRaw', 'maxRaw', 'minValue', 'maxValue'))
            counts['fixed'] += raw_json.get('fixed') is not None
            counts['big'] += len(value.as_tuple().digits) > 38
            if all(tv.get(k) is not None for k in ('minRaw', 'maxRaw', 'minValue', 'maxValue')):
                span = dec_double(tv['maxRaw']) - dec_double(tv['minRaw'])
                if span:
                    r = divmod((raw - dec_double(tv['minRaw'])).scaleb(DIVISION_PLACES), span)[1]
                    counts['quotient ties'] += 2 * abs(r) == abs(span)
        if not ok:
            bad += 1
            if bad <= 20:
                print('MISMATCH tag=%s reading=%s:%s\n  want %s\n  got  %s'
                      % (json.dumps(tag), kind, text, want, line), file=sys.stderr)
    print('%d cases, %d mismatches; %s' % (len(cases), bad, counts))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
