"""A plain-Python model of the batch samplers, used to check the native ones."""

M64 = (1 << 64) - 1
MIX_A = 0x9E3779B97F4A7C15
MIX_B = 0xD1B54A32D192ED03
MIX_C = 0xBF58476D1CE4E5B9
MIX_D = 0x94D049BB133111EB


def mix(seed, value, round_idx):
    z = seed ^ ((value * MIX_A) & M64) ^ ((round_idx * MIX_B) & M64)
    z ^= z >> 30
    z = (z * MIX_C) & M64
    z ^= z >> 27
    z = (z * MIX_D) & M64
    z ^= z >> 31
    return z


def sequential(length, batch_size, seed, step):
    return [(step * batch_size + i) % length for i in range(batch_size)]


def iid(length, batch_size, seed, step):
    threshold = (1 << 64) % length
    out = []
    for i in range(batch_size):
        position = step * batch_size + i
        counter_seed = mix(seed, position >> 64, 0)
        attempt = 0
        while True:
            product = mix(counter_seed, position & M64, attempt) * length
            if product & M64 >= threshold:
                out.append(product >> 64)
                break
            attempt += 1
    return out


def half_bits(n):
    return (((n - 1) & M64).bit_length() + 1) // 2


def feistel(seed, h, x):
    mask = (1 << h) - 1
    left, right = x >> h, x & mask
    for i in range(4):
        left, right = right, left ^ (mix(seed, right, i) & mask)
    return (left << h) | right


def cyclic(length, batch_size, seed, step):
    usable = length if length < batch_size else length - length % batch_size
    steps_per_cycle = 1 if batch_size > usable else usable // batch_size
    cycle, cursor = divmod(step, steps_per_cycle)
    cursor *= batch_size
    count = min(usable - cursor, batch_size)
    h = half_bits(length)
    key = mix(seed, cycle, 0)
    out = []
    for i in range(count):
        if length < 2:
            out.append(0)
            continue
        y = feistel(key, h, cursor + i)
        while y >= length:
            y = feistel(key, h, y)
        out.append(y)
    return out
