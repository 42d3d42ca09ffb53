// The page's Chinese words, the default language. Each text keeps the exact wording the window
// has always used; the English catalogue must hold the same keys (a test compares them).
// Placeholders in braces ({name}) are filled in by the caller. The page loads it in two parts:
// the first screen's words, and the rest with the parts fetched after it (see ./later).
import first from './zh-CN-first';
import later from './zh-CN-later';

type Section = Record<string, unknown>;
function merged<A extends Section, B extends Section>(a: A, b: B): A & B {
  const out: Section = { ...a };
  for (const [key, value] of Object.entries(b)) {
    const before = out[key];
    out[key] =
      before && typeof before === 'object' && value && typeof value === 'object'
        ? merged(before as Section, value as Section)
        : value;
  }
  return out as A & B;
}

/** The whole Chinese catalogue: what the English one must match, and what tools read. */
export default merged(first, later);
