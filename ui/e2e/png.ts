// Pixels of the window's screenshots: 8-bit RGB or RGBA, not interlaced,
// which is what the web view's driver writes.
import { closeSync, openSync, readSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

export interface Picture {
  width: number;
  height: number;
  // [r, g, b] at a point.
  at(x: number, y: number): [number, number, number];
}

export function decodePng(png: Buffer): Picture {
  if (png.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let width = 0;
  let height = 0;
  let channels = 0;
  const data: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = colour === 6 ? 4 : colour === 2 ? 3 : 0;
      if (depth !== 8 || !channels || interlace) throw new Error('an unexpected PNG layout');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      const paeth = () => {
        const p = left + up - upLeft;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        return a <= b && a <= c ? left : b <= c ? up : upLeft;
      };
      const predictor = [0, left, up, (left + up) >> 1, paeth()][filter];
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    at: (x, y) => {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

// The private X server's screen as Xvfb keeps it in its -fbdir file: an XWD
// dump, ZPixmap at 32 bits a pixel, least significant byte first. The
// header's first 104 bytes say where the pixels start and how rows lie.
const XWD_HEADER_BYTES = 104;

function xwdLayout(head: Buffer) {
  const field = (n: number) => head.readUInt32BE(n * 4);
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine, colours] = [
    field(0), field(2), field(4), field(5), field(7), field(11), field(12), field(19),
  ];
  if (format !== 2 || bitsPerPixel !== 32 || byteOrder !== 0) throw new Error('an unexpected XWD layout');
  return { width, height, bytesPerLine, pixels: headerSize + colours * 12 };
}

// A picture of rows whose first byte is at `offset` in `bytes`.
function xwdRows(bytes: Buffer, offset: number, width: number, height: number, bytesPerLine: number): Picture {
  return {
    width,
    height,
    at(x, y) {
      const at = offset + y * bytesPerLine + x * 4;
      return [bytes[at + 2], bytes[at + 1], bytes[at]];
    },
  };
}

export function readXwd(dump: Buffer): Picture {
  const { width, height, bytesPerLine, pixels } = xwdLayout(dump);
  return xwdRows(dump, pixels, width, height, bytesPerLine);
}

// One band of rows of an XWD screen file, read in place: the header once,
// then on each `read` only the rows asked for, so a watcher can look at the
// window every few milliseconds on a busy machine.
export function xwdBandReader(file: string, firstRow: number, rows: number): { read(): Picture; close(): void } {
  const fd = openSync(file, 'r');
  try {
    const head = Buffer.alloc(XWD_HEADER_BYTES);
    readSync(fd, head, 0, head.length, 0);
    const { width, height, bytesPerLine, pixels } = xwdLayout(head);
    const first = Math.min(firstRow, height);
    const count = Math.max(0, Math.min(rows, height - first));
    const band = Buffer.alloc(count * bytesPerLine);
    const start = pixels + first * bytesPerLine;
    return {
      read() {
        readSync(fd, band, 0, band.length, start);
        return xwdRows(band, 0, width, count, bytesPerLine);
      },
      close: () => closeSync(fd),
    };
  } catch (error) {
    closeSync(fd);
    throw error;
  }
}
