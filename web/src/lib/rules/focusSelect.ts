import { tick } from 'svelte';

/** Focuses an in-place text field and selects its text, as it appears. */
export function focusSelect(node: HTMLInputElement): void {
  node.focus();
  node.select();
}

/**
 * Gives the focus back to the list line that held an in-place field once the
 * field is gone: without it the focus falls to the page and the keyboard
 * user starts again from its top. The line is found again by its rule when
 * the list has redrawn it meanwhile.
 */
export function keepFocusOnLine(line: HTMLElement | null, ruleId?: string): void {
  void tick().then(() => {
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected) return;
    const again =
      line?.isConnected && (!ruleId || line.querySelector(`[data-rule-id="${CSS.escape(ruleId)}"]`))
        ? line
        : ruleId
          ? document.querySelector(`[data-rule-id="${CSS.escape(ruleId)}"]`)?.closest<HTMLElement>('[role="listitem"]')
          : null;
    again?.focus();
  });
}
