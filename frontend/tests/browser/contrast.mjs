// Contrast of drawn text against what is drawn behind it, measured in the page from the
// computed colours (WCAG 2 relative luminance). Each colour is read back through a canvas, so
// any syntax the stylesheet uses (hex, rgb, color-mix) gives plain sRGB bytes.

/**
 * For every element matched by `selector` that holds text of its own: its text, the ratio of its
 * colour to the colour behind it, and the ratio WCAG asks of it (3 for text of 18.66 px and bold,
 * else 4.5).
 */
export function text_contrast(page, selector) {
  return page.evaluate((sel) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const pen = canvas.getContext('2d', { willReadFrequently: true });
    const rgba = (css) => {
      pen.clearRect(0, 0, 1, 1);
      pen.fillStyle = '#000';
      pen.fillStyle = css;
      pen.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = pen.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const luminance = ([r, g, b]) => {
      const lin = (c) => {
        const v = c / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ownText = (el) =>
      [...el.childNodes]
        .filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent)
        .join('')
        .trim();
    const found = [];
    for (const el of document.querySelectorAll(sel)) {
      for (const holder of [el, ...el.querySelectorAll('*')]) {
        const text = ownText(holder);
        if (text === '') continue;
        // The backgrounds from the element out to the first opaque one; an element's opacity
        // fades its own background and everything inside it.
        const chain = [];
        for (let at = holder; at; at = at.parentElement) {
          const style = getComputedStyle(at);
          if (style.backgroundImage !== 'none') throw new Error(`a background image behind "${text}"`);
          const bg = rgba(style.backgroundColor);
          chain.push({ bg, opacity: Number(style.opacity) });
          if (bg[3] === 1) break;
        }
        let behind = [255, 255, 255, 1];
        let faded = 1;
        for (const { bg, opacity } of chain.reverse()) {
          faded *= opacity;
          behind = over([bg[0], bg[1], bg[2], bg[3] * faded], behind);
        }
        const style = getComputedStyle(holder);
        const fg = rgba(style.color);
        const drawn = over([fg[0], fg[1], fg[2], fg[3] * faded], behind);
        const [hi, lo] = [luminance(drawn), luminance(behind)].sort((x, y) => y - x);
        const large = parseFloat(style.fontSize) >= 18.66 && Number(style.fontWeight) >= 700;
        found.push({ text, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100, need: large ? 3 : 4.5 });
      }
    }
    return found;
  }, selector);
}

/** Fails with every text of `selector` below its ratio, naming where. */
export async function check_contrast(page, selector, where) {
  const found = await text_contrast(page, selector);
  if (found.length === 0) throw new Error(`${where}: no text in ${selector}`);
  const low = found.filter((f) => f.ratio < f.need);
  if (low.length > 0) throw new Error(`${where}: contrast below the need: ${JSON.stringify(low)}`);
  return found;
}

/** The WCAG relative luminance (0 black, 1 white) of a colour property of the first match of `selector`. */
export function luminance(page, selector, property = 'backgroundColor') {
  return page.$eval(
    selector,
    (el, prop) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 1;
      const pen = canvas.getContext('2d', { willReadFrequently: true });
      pen.fillStyle = getComputedStyle(el)[prop];
      pen.fillRect(0, 0, 1, 1);
      const lin = (c) => {
        const v = c / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      const [r, g, b] = pen.getImageData(0, 0, 1, 1).data;
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    },
    property,
  );
}
