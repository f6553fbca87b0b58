// The overlay window's own page, cut from the whole page so that the two never drift apart: the
// whole page's head with the overlay's entry script in place of the page's, and a body of the
// overlay's markup (`subtitle-preview`) alone.
const PAGE_ENTRY = '<script type="module" src="/src/main.ts"></script>';
const OVERLAY_ENTRY = '<script type="module" src="/src/overlay/main.ts"></script>';
const OVERLAY_OPEN = '<div id="subtitle-preview">';

/** The element opened at `start` up to its closing tag, found by counting the divs inside it. */
function divAt(html: string, start: number): string {
  const tag = /<div\b|<\/div>/g;
  tag.lastIndex = start;
  let depth = 0;
  for (let m = tag.exec(html); m; m = tag.exec(html)) {
    depth += m[0] === "</div>" ? -1 : 1;
    if (depth === 0) return html.slice(start, m.index + m[0].length);
  }
  throw new Error("overlay page: the overlay's markup is not closed");
}

/** The overlay window's page, made from the whole page's markup. */
export function overlayPage(indexHtml: string): string {
  const body = indexHtml.indexOf("<body>");
  const preview = indexHtml.indexOf(OVERLAY_OPEN);
  if (body < 0 || preview < body || !indexHtml.includes(PAGE_ENTRY))
    throw new Error("overlay page: the whole page has no body, overlay markup or entry script where expected");
  const head = indexHtml.slice(0, body).replace(PAGE_ENTRY, OVERLAY_ENTRY);
  return `${head}<body>\n    ${divAt(indexHtml, preview)}\n  </body>\n</html>\n`;
}
