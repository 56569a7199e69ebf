/** Focuses an in-place text field and selects its text, as it appears. */
export function focusSelect(node: HTMLInputElement): void {
  node.focus();
  node.select();
}
