// A QR code drawn by the page itself (an SVG path in the template): no markup from elsewhere is
// inserted, so the page's content security policy holds as it is. Kept apart from the rest so
// the encoder loads only with the panel that shows it.
import { create } from 'qrcode';

export interface QrPicture {
  /** Modules per side, without the quiet zone. */
  size: number;
  /** One SVG path of every dark module, one unit each. */
  path: string;
}

/** The QR code of `text` as one SVG path, one unit per module. */
export function qrPicture(text: string): QrPicture {
  const { modules } = create(text, { errorCorrectionLevel: 'M' });
  const parts: string[] = [];
  for (let y = 0; y < modules.size; y++) {
    for (let x = 0; x < modules.size; x++) {
      if (modules.get(y, x)) parts.push(`M${x} ${y}h1v1h-1z`);
    }
  }
  return { size: modules.size, path: parts.join('') };
}
