// Escape and Enter for whatever is open on top: dialogs register while they are shown, and the
// window's one key handler asks the topmost of them first.

export interface KeyTarget {
  escape: () => void;
  enter?: () => void;
}

const stack: KeyTarget[] = [];

/** Registers `target` as the topmost; returns its removal. */
export function pushKeyTarget(target: KeyTarget): () => void {
  stack.push(target);
  return () => {
    const i = stack.lastIndexOf(target);
    if (i >= 0) stack.splice(i, 1);
  };
}

/** Handles Escape or Enter with the topmost target; true when one took it. */
export function handleKey(key: string): boolean {
  const top = stack[stack.length - 1];
  if (!top) return false;
  if (key === 'Escape') {
    top.escape();
    return true;
  }
  if (key === 'Enter' && top.enter) {
    top.enter();
    return true;
  }
  return false;
}

/** Closes every registered dialog, topmost first; each removes itself once it has closed. */
export function closeAllKeyTargets(): void {
  for (const target of [...stack].reverse()) target.escape();
}
