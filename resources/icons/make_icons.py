# Draws the application icons (selvo-16/32/48/256.png): python3 make_icons.py
import zlib, struct, math
def png(w, h, rgba):
    raw = b''.join(b'\x00' + bytes(rgba[y*w*4:(y+1)*w*4]) for y in range(h))
    def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
def icon(n):
    ss = 4  # supersampling
    out = []
    bars = [0.35, 0.6, 0.85, 0.55, 0.75, 0.4]
    for y in range(n):
        for x in range(n):
            acc = [0.0]*4
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + .5)/ss)/n; v = (y + (sy + .5)/ss)/n
                    # rounded square
                    r = 0.2; dx = max(abs(u-.5) - (.5-r), 0); dy = max(abs(v-.5) - (.5-r), 0)
                    if dx*dx + dy*dy > r*r: continue
                    c = (20, 22, 28)
                    # bars of a level meter, accent gradient from teal to amber
                    i = math.floor((u - .14) / .12)
                    if 0 <= i < 6 and (u - .14) - i*.12 < .085:
                        top = .84 - bars[i]*.68
                        if top <= v <= .84:
                            t = (.84 - v)/.68
                            c = (int(60 + 195*t), int(210 - 40*t), int(190 - 150*t))
                    # ceiling line
                    if abs(v - .2) < .018 and .12 < u < .88: c = (235, 236, 240)
                    acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            k = ss*ss
            a = acc[3]/k
            if a > 0:
                out += [int(acc[0]/(acc[3]/255)), int(acc[1]/(acc[3]/255)), int(acc[2]/(acc[3]/255)), int(a)]
            else:
                out += [0, 0, 0, 0]
    return png(n, n, out)
for n in (16, 32, 48, 256):
    open(f'icons/selvo-{n}.png', 'wb').write(icon(n))
