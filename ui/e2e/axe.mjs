// The accessibility check of the browser runs: axe-core on the page as it is, in the light and
// the dark theme. Findings of serious or critical impact are returned as readable lines.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function scan(page) {
  // Evaluated through the debugging protocol rather than added as a <script>: the page's content
  // security policy refuses inline scripts, as it should.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} — ${n.failureSummary.split('\n').slice(1, 2).join('').trim()}`));
  });
}

/** Scans the page in both themes (the theme is switched on the page only, nothing saved); returns the findings. */
export async function axeFindings(page, screen) {
  const out = [];
  const original = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => {
      document.documentElement.dataset.theme = t;
      document.documentElement.style.colorScheme = t;
    }, theme);
    // Let entrance animations and colour transitions end: axe reads the colours as drawn.
    await page.waitForTimeout(450);
    for (const f of await scan(page)) out.push(`[${screen}, ${theme}] ${f}`);
  }
  await page.evaluate((t) => {
    document.documentElement.dataset.theme = t;
    document.documentElement.style.colorScheme = t;
  }, original);
  return out;
}
