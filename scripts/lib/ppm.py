# Reads the binary PPM (P6) pictures the desktop check takes with import.


def read_ppm(path):
    """Width, height and a function giving the RGB tuple at (x, y)."""
    data = open(path, "rb").read()
    # P6 header: magic, width, height, maxval, then RGB bytes.
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    w, h = int(fields[1]), int(fields[2])

    def px(x, y):
        i = pos + 3 * (y * w + x)
        return tuple(data[i:i + 3])

    return w, h, px
