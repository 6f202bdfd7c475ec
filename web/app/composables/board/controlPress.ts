// The board captures a press on a record to select and drag it, and a captured pointer sends its
// click to the board instead of the control under it. A press that lands on a record's own control
// (a ballot option, a tick box, a sign-up line) stays with that control.
const CONTROLS = 'button, input, textarea, select, label, a, [data-control]'

export function keepControlPress(e: PointerEvent) {
  const t = e.target
  if (t instanceof Element && t.closest(CONTROLS)) e.stopPropagation()
}
